// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace mpci::tool
{

// capture --probe EID:HEX: one request to send to an endpoint.
struct Probe
{
    std::uint8_t eid = 0;
    std::vector<std::uint8_t> payload;
};

// "8:7e1000": a decimal EID (0 to 255), a colon, the payload as hex digit
// pairs (1 to the library's largest payload). Throws ArgumentError.
Probe parseProbe(std::string_view text);

} // namespace mpci::tool
