// SPDX-License-Identifier: Apache-2.0
#include "arguments.hpp"

#include "mpci.h"

#include "hex_digit.hpp"

#include <charconv>

namespace mpci::tool
{

namespace
{

// Turns command-line text into checked numbers and payload bytes. The number parsers share one
// strict reader that takes the whole text or nothing, then apply their own range and throw an
// ArgumentError that quotes the text. Payload arguments come in two notations, and their bytes are
// joined in order into one vector with a limited size.
bool hasHexPrefix(std::string_view text)
{
    return text.size() >= 2 && text[0] == '0' &&
           (text[1] == 'x' || text[1] == 'X');
}

// The whole text as a number in `base`, or false: no sign, no blanks, no
// trailing characters (which std::stoul would all let through).
bool parseWhole(std::string_view text, int base, std::uint64_t& value)
{
    // Sixteen digits fit 64 bits in hex and in decimal. Leading zeros count towards the limit.
    if (text.empty() || text.size() > 16)
    {
        return false;
    }
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
    // from_chars takes no plus sign or blank, and no minus for an unsigned type. It stops without
    // an error at the x of "12x", which the pointer test refuses.
    return ec == std::errc() && ptr == end;
}

std::string quoted(std::string_view text)
{
    return "\"" + std::string(text) + "\"";
}

} // namespace

std::uint16_t parseVendorId(std::string_view text)
{
    std::string_view digits = text;
    if (hasHexPrefix(digits))
    {
        digits.remove_prefix(2);
    }
    std::uint64_t value = 0;
    // A bare "0x" leaves no digits and fails in parseWhole; "10000" parses but is over ffff.
    if (!parseWhole(digits, 16, value) || value > 0xffff)
    {
        throw ArgumentError("--vendor " + quoted(text) +
                            ": not a PCI vendor ID (hex, 0 to ffff)");
    }
    return static_cast<std::uint16_t>(value);
}

std::uint8_t parseEid(std::string_view text)
{
    std::uint64_t value = 0;
    if (!parseWhole(text, 10, value) || value > 255)
    {
        throw ArgumentError("--eid " + quoted(text) +
                            ": not an endpoint ID (decimal, 0 to 255)");
    }
    return static_cast<std::uint8_t>(value);
}

std::uint32_t parseCount(std::string_view option, std::string_view text,
                         std::uint32_t min, std::uint32_t max)
{
    std::uint64_t value = 0;
    if (!parseWhole(text, 10, value) || value < min || value > max)
    {
        throw ArgumentError(
            std::string(option) + " " + quoted(text) + ": not a number from " +
            std::to_string(min) + " to " + std::to_string(max));
    }
    return static_cast<std::uint32_t>(value);
}

std::vector<std::uint8_t> parseHexBytes(const std::vector<std::string>& args)
{
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        const std::string_view arg = args[i];
        // Only builds the error, so that each throw stays visible where it happens. Arguments are
        // counted from 1.
        const auto bad = [&](const std::string& why) {
            // Long arguments are cut so that the message stays one line.
            const std::string shown =
                arg.size() > 40 ? std::string(arg.substr(0, 40)) + "..."
                                : std::string(arg);
            return ArgumentError(
                "payload byte " + quoted(shown) + " (argument " +
                std::to_string(i + 1) + "): " + why);
        };
        if (hasHexPrefix(arg))
        {
            std::uint64_t value = 0;
            const std::string_view digits = arg.substr(2);
            // "0x7" is the byte 7, but "0x7e10" is refused: longer runs are written without the
            // prefix.
            if (digits.size() > 2 || !parseWhole(digits, 16, value))
            {
                throw bad("0x takes one or two hex digits");
            }
            bytes.push_back(static_cast<std::uint8_t>(value));
        }
        else
        {
            if (arg.empty() || arg.size() % 2 != 0)
            {
                throw bad("not whole bytes: hex digits go in pairs");
            }
            for (std::size_t j = 0; j < arg.size(); j += 2)
            {
                const int high = hexDigit(arg[j]);
                const int low = hexDigit(arg[j + 1]);
                if (high < 0 || low < 0)
                {
                    // Offsets count from 0 within the argument, so "7g" reports 1.
                    throw bad("not a hex digit at offset " +
                              std::to_string(high < 0 ? j : j + 1));
                }
                // For "7e", 7 shifted by four bits is 0x70, and 0xe fills the low half.
                bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
            }
        }
        // Checked as the bytes come in, so a huge command line stops early.
        if (bytes.size() > MPCI_MAX_PAYLOAD)
        {
            // The check after the loop reports the size. Later arguments are not read, so a bad
            // digit there goes unmentioned.
            break;
        }
    }
    // Only an empty argument list gets here, since an empty argument has thrown above.
    if (bytes.empty())
    {
        throw ArgumentError("send needs at least one payload byte");
    }
    if (bytes.size() > MPCI_MAX_PAYLOAD)
    {
        throw ArgumentError("the payload is over " +
                            std::to_string(MPCI_MAX_PAYLOAD) + " bytes");
    }
    return bytes;
}

} // namespace mpci::tool
