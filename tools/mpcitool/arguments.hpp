// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mpci::tool
{

// A command-line value that cannot be used; what() is the whole message,
// naming the option and the value.
class ArgumentError : public std::runtime_error
{
  public:
    using std::runtime_error::runtime_error;
};

// A PCI vendor ID in hex, with or without 0x: "1000", "0x1000".
std::uint16_t parseVendorId(std::string_view text);

// An MCTP endpoint ID in decimal, 0 to 255.
std::uint8_t parseEid(std::string_view text);

// A decimal count for `option`, from min to max.
std::uint32_t parseCount(std::string_view option, std::string_view text,
                         std::uint32_t min, std::uint32_t max);

// Payload bytes as hex: each argument is either one byte with 0x ("0x7e",
// "0x7") or a run of digit pairs ("7e", "7e1000"). At least one byte and at
// most the library's largest payload.
std::vector<std::uint8_t> parseHexBytes(const std::vector<std::string>& args);

} // namespace mpci::tool
