// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "call_context.hpp"
#include "payload_message.hpp"

#include <cstdint>
#include <optional>

namespace mpci
{

/** How a blocking exchange ended. */
struct ExchangeResult
{
    // The response's length, when it was answered with one that fits.
    std::optional<uint16_t> answered;
    // The exchange failed after the request went out and the daemon may
    // still answer it: another attempt would make a second request.
    bool mayStillBeAnswered = false;
};

/**
 * One SendReceiveMctpMessagePayload exchange on the calls' connection, the
 * library lock held, as both sends make it. A failed call prints "D-Bus
 * method call failed: <error>" on standard error; a response longer than
 * `capacity` is refused silently. `response` is written only with an
 * answer that fits.
 */
ExchangeResult exchangePayload(const CallContext& calls,
                               const PayloadRequest& request, uint8_t* response,
                               uint16_t capacity);

} // namespace mpci
