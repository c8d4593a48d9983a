// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "mpci.h"

#include <cstdint>
#include <string>
#include <vector>

namespace mpci::tool
{

/** What mpcitool send asks of each exchange besides its payload. */
struct ExchangeSettings
{
    std::uint32_t attempts = 1;
    std::uint32_t capacity = 0;
    std::uint16_t waitMs = 0;
    std::uint16_t retryDelayMs = 0;
};

/** The library's record of one exchange of `request` (which it points at)
 * to `eid`. */
MpciExchange exchangeOf(std::uint8_t eid,
                        const std::vector<std::uint8_t>& request,
                        const ExchangeSettings& settings);

/**
 * The kind of failure an exchange's result (a negative errno value) names,
 * in words: "unknown EID or refused", "endpoint did not answer in 5000
 * ms", ...; then the errno's name in parentheses.
 */
std::string failureKind(int result, const ExchangeSettings& settings);

/** "send to EID <eid> failed: <kind>", the line mpcitool send prints. */
std::string failureText(std::uint8_t eid, int result,
                        const ExchangeSettings& settings);

} // namespace mpci::tool
