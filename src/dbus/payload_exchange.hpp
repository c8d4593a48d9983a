// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "call_context.hpp"
#include "outcome.hpp"
#include "payload_message.hpp"

#include <cstdint>

namespace mpci
{

/**
 * One SendReceiveMctpMessagePayload exchange on the calls' connection, the
 * library lock held, as both sends make it. `response` is written only with
 * an answer that fits `capacity`.
 * @return the response's length; or the failed call (mayStillBeAnswered
 *         when another attempt would make a second request), a reply of the
 *         wrong shape, or a response too long.
 */
Outcome<uint16_t> exchangePayload(const CallContext& calls,
                                  const PayloadRequest& request,
                                  uint8_t* response, uint16_t capacity);

} // namespace mpci
