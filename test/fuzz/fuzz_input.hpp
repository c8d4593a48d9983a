// SPDX-License-Identifier: Apache-2.0
// Choices read from a fuzzer's input. An exhausted input reads as zeros, and
// the targets make zero the benign choice, so every input ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mpci::fuzz
{

class FuzzInput
{
  public:
    FuzzInput(const uint8_t* data, size_t size) : data(data), left(size) {}

    uint8_t byte()
    {
        if (left == 0)
        {
            return 0;
        }
        --left;
        return *data++;
    }

    uint16_t number16()
    {
        return static_cast<uint16_t>(byte() | (byte() << 8));
    }

    uint32_t number32()
    {
        return number16() | (uint32_t{number16()} << 16);
    }

    // A failure about one time in sixteen for random bytes; never once the
    // input is used up.
    bool fails()
    {
        return byte() >= 0xF0;
    }

    // Up to `max` bytes, as many as the input says and still holds.
    std::vector<uint8_t> bytes(size_t max)
    {
        size_t n = std::min<size_t>(number16(), max);
        n = std::min(n, left);
        std::vector<uint8_t> out(data, data + n);
        data += n;
        left -= n;
        return out;
    }

    std::string text(size_t max)
    {
        const auto raw = bytes(max);
        return {raw.begin(), raw.end()};
    }

    bool empty() const
    {
        return left == 0;
    }

  private:
    const uint8_t* data;
    size_t left;
};

} // namespace mpci::fuzz
