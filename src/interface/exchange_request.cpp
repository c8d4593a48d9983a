// SPDX-License-Identifier: Apache-2.0
#include "exchange_request.hpp"

#include "dbus/exchange_errno.hpp"

#include <cerrno>

namespace mpci
{

int readExchange(const MpciExchange* exchange, ExchangeRequest& request)
{
    if (exchange == nullptr || exchange->size < sizeof(MpciExchange) ||
        exchange->requestLen > MPCI_MAX_PAYLOAD ||
        (exchange->request == nullptr && exchange->requestLen != 0))
    {
        return -EINVAL;
    }
    request.send =
        sendRequest(exchange->eid, exchange->request, exchange->requestLen,
                    exchange->capacity, exchange->attempts);
    const uint16_t waitMs =
        exchange->waitMs != 0 ? exchange->waitMs
                              : static_cast<uint16_t>(MPCI_RESPONSE_TIMEOUT_MS);
    request.send.payload.waitMs = waitMs;
    // Longer than the daemon's wait, so that its answer comes first.
    request.send.payload.callTimeoutUs =
        (uint64_t{waitMs} + MPCI_EXCHANGE_CALL_MARGIN_MS) * 1000;
    request.retryDelayMs = exchange->retryDelayMs;
    return 0;
}

bool anotherExchangeAttempt(uint32_t& attempt, uint32_t attempts, int error)
{
    if (!exchangeRetried(error))
    {
        return false;
    }
    ++attempt;
    return attempt < attempts;
}

} // namespace mpci
