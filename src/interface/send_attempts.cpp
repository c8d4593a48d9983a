// SPDX-License-Identifier: Apache-2.0
#include "send_attempts.hpp"

#include "diagnostics/diagnostics.hpp"

#include <algorithm>

namespace mpci
{

SendRequest sendRequest(uint8_t eid, const uint8_t* bytes, uint32_t length,
                        uint32_t capacity, uint32_t attempts)
{
    // A longer buffer is offered as the longest response the exchange's
    // 16-bit lengths carry.
    return {{eid, bytes, static_cast<uint16_t>(length),
             MPCI_RESPONSE_TIMEOUT_MS},
            static_cast<uint16_t>(std::min(capacity, MPCI_MAX_PAYLOAD)),
            attempts};
}

bool anotherAttempt(uint32_t& attempt, uint32_t attempts,
                    const CallFailure& failure)
{
    if (failure.mayStillBeAnswered)
    {
        // Another attempt would send the request a second time.
        return false;
    }
    // The counter has attempts' type, so it reaches any count without
    // wrapping round.
    ++attempt;
    return attempt < attempts;
}

void reportFailedExchange(const CallFailure& failure)
{
    if (failure.kind != CallFailure::Kind::tooLong)
    {
        reportExchangeFailure(failure.error);
    }
}

void reportFailedAttempt(const CallFailure& failure)
{
    reportFailedExchange(failure);
    reportSendFailed();
}

} // namespace mpci
