// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "mpci.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <vector>

namespace mpci::test
{

/** One done callback of mpci_exchange_async as the test saw it. */
struct ExchangeEnd
{
    uintptr_t context;
    uint8_t eid;
    int result;
    std::vector<uint8_t> response;
    uint32_t length;
    uint32_t attemptsMade;
};

/** The ends recordEnd saw, in order. */
inline std::vector<ExchangeEnd> ends;

/** An ExchangeDoneCallback that appends to `ends`. */
inline void recordEnd(void* context, uint8_t eid, int result,
                      const uint8_t* response, uint32_t length,
                      uint32_t attemptsMade)
{
    ends.push_back(
        {reinterpret_cast<uintptr_t>(context), eid, result,
         response != nullptr ? std::vector<uint8_t>(response, response + length)
                             : std::vector<uint8_t>{},
         length, attemptsMade});
}

/** The record of an exchange of `request` (which it points at) to `eid`. */
inline MpciExchange exchangeFor(
    uint8_t eid, const std::vector<uint8_t>& request, uint32_t capacity,
    uint32_t attempts, uint16_t waitMs = 0, uint16_t retryDelayMs = 0)
{
    MpciExchange x{};
    x.size = sizeof(MpciExchange);
    x.eid = eid;
    x.request = request.empty() ? nullptr : request.data();
    x.requestLen = static_cast<uint32_t>(request.size());
    x.capacity = capacity;
    x.attempts = attempts;
    x.waitMs = waitMs;
    x.retryDelayMs = retryDelayMs;
    return x;
}

/** The payload exchanges among a simulator's logged calls, in order. */
inline std::vector<nlohmann::json> payloadExchanges(
    const std::vector<nlohmann::json>& calls)
{
    std::vector<nlohmann::json> seen;
    for (const nlohmann::json& call : calls)
    {
        if (call.at("member") == "SendReceiveMctpMessagePayload")
        {
            seen.push_back(call);
        }
    }
    return seen;
}

/** The shortest time between two successive exchanges of `seen`, in us, as
 * the simulator logged them; UINT64_MAX for fewer than two. */
inline uint64_t shortestGapUs(const std::vector<nlohmann::json>& seen)
{
    uint64_t shortest = UINT64_MAX;
    for (size_t i = 1; i < seen.size(); ++i)
    {
        const uint64_t gap = seen[i].at("atUs").get<uint64_t>() -
                             seen[i - 1].at("atUs").get<uint64_t>();
        shortest = gap < shortest ? gap : shortest;
    }
    return shortest;
}

} // namespace mpci::test
