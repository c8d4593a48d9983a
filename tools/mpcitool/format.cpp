// SPDX-License-Identifier: Apache-2.0
#include "format.hpp"

#include <algorithm>
#include <cstdio>

namespace mpci::tool
{

// Turns IDs, byte runs and rows of cells into the text the commands print. hexLines() builds on
// hexRun() one byte at a time, and table() measures every column before it writes a line. The
// functions keep no state between calls.
std::string hexId(std::uint32_t value)
{
    char text[16];
    // Four digits is a minimum: 0x12 gives "0x0012", and a 32-bit value takes up to eight, which
    // still fits the buffer.
    std::snprintf(text, sizeof(text), "0x%04x", static_cast<unsigned>(value));
    return text;
}

std::string hexRun(std::span<const std::uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes)
    {
        text += digits[byte >> 4];
        text += digits[byte & 0xf];
    }
    return text;
}

std::string hexLines(std::span<const std::uint8_t> bytes)
{
    constexpr std::size_t perLine = 16;
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i)
    {
        text += hexRun(bytes.subspan(i, 1));
        // The last byte always ends its line, so 16 bytes give one newline and no blank line;
        // empty input gives empty text.
        text +=
            (i % perLine == perLine - 1 || i + 1 == bytes.size()) ? '\n' : ' ';
    }
    return text;
}

std::string table(const std::vector<std::string>& header,
                  const std::vector<std::vector<std::string>>& rows)
{
    std::vector<std::size_t> widths;
    widths.reserve(header.size());
    for (const std::string& name : header)
    {
        widths.push_back(name.size());
    }
    for (const auto& row : rows)
    {
        for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i)
        {
            widths[i] = std::max(widths[i], row[i].size());
        }
    }
    std::string text;
    const auto line = [&](const std::vector<std::string>& cells) {
        std::string out;
        for (std::size_t i = 0; i < cells.size(); ++i)
        {
            out += cells[i];
            if (i + 1 < cells.size())
            {
                out.append(widths[i] - cells[i].size() + 2, ' ');
            }
        }
        text += out + "\n";
    };
    line(header);
    for (const auto& row : rows)
    {
        line(row);
    }
    return text;
}

} // namespace mpci::tool
