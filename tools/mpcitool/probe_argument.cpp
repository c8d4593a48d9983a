// SPDX-License-Identifier: Apache-2.0
#include "probe_argument.hpp"

#include "mpci.h"

#include "arguments.hpp"
#include "hex_digit.hpp"

#include <string>

namespace mpci::tool
{

// Splits "EID:HEX" at the first colon, checks the endpoint ID and then the payload, and returns
// both as bytes. Each check guards the steps after it, and the first one that fails throws an
// ArgumentError quoting the argument. For "8:7e1000" the result is endpoint 8 with the bytes 7e,
// 10 and 00.
Probe parseProbe(std::string_view text)
{
    // Long arguments are cut so that the message stays one line.
    const std::string shown = text.size() > 40
                                  ? std::string(text.substr(0, 40)) + "..."
                                  : std::string(text);
    // Builds the error without throwing it, so each call site shows its own throw.
    const auto bad = [&shown](const std::string& why) {
        return ArgumentError("--probe \"" + shown + "\": " + why);
    };
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos)
    {
        throw bad("expected EID:HEX, e.g. 8:7e1000");
    }
    Probe probe;
    const std::string_view eid = text.substr(0, colon);
    // At most three digits, so stoul() cannot fail or overflow; "300" passes here and is refused
    // by the range check.
    const bool digits =
        !eid.empty() && eid.size() <= 3 &&
        eid.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits || std::stoul(std::string(eid)) > 255)
    {
        throw bad("\"" + std::string(eid) +
                  "\" is not an endpoint ID (decimal, 0 to 255)");
    }
    probe.eid = static_cast<std::uint8_t>(std::stoul(std::string(eid)));

    const std::string_view hex = text.substr(colon + 1);
    if (hex.empty())
    {
        throw bad("no payload: at least one byte, the MCTP message type");
    }
    // An even length also makes hex[i + 1] valid in the loop below.
    if (hex.size() % 2 != 0)
    {
        throw bad("not whole bytes: hex digits go in pairs");
    }
    if (hex.size() / 2 > MPCI_MAX_PAYLOAD)
    {
        throw bad("the payload is over " + std::to_string(MPCI_MAX_PAYLOAD) +
                  " bytes");
    }
    for (std::size_t i = 0; i < hex.size(); i += 2)
    {
        const int high = hexDigit(hex[i]);
        const int low = hexDigit(hex[i + 1]);
        if (high < 0 || low < 0)
        {
            // The offset counts hex digits, not bytes: for "7g10" it is 1.
            throw bad("not a hex digit at payload offset " +
                      std::to_string(high < 0 ? i : i + 1));
        }
        // '7' and 'e' give 7 << 4 | 14, which is 0x7e.
        probe.payload.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return probe;
}

} // namespace mpci::tool
