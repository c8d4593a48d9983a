// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "call_context.hpp"
#include "call_failure.hpp"
#include "outcome.hpp"

#include <sdbusplus/bus.hpp>
#include <sdbusplus/message.hpp>

#include <cstdint>

namespace mpci
{

using CallResult = Outcome<sdbusplus::message_t>;

/**
 * One method call on the library's connection, as the binding's call makes
 * it, with what a shared, long-lived connection needs around it:
 *
 * - A wait that a signal handler interrupted (sd-bus 252 gives up with
 *   EINTR) goes on waiting for the same reply; the request is never sent
 *   twice. Where the library cannot wait itself (see resumeCall), the call
 *   fails with the EINTR error, marked as one that may still be answered,
 *   and its reply is dropped when it comes.
 * - Replies to calls the library gave up on (timed out or interrupted) are
 *   removed from the connection's read queue, so they do not pile up.
 *
 * @param timeoutUs how long the call may take; 0: sd-bus's method-call
 *                  timeout
 * @return the reply, or the failure named "sd_bus_call" as the binding's
 *         call names it; only memory running out throws.
 */
CallResult callMethod(const CallContext& calls, sdbusplus::bus_t& conn,
                      sdbusplus::message_t& request, uint64_t timeoutUs = 0);

} // namespace mpci
