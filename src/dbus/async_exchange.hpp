// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "call_failure.hpp"
#include "outcome.hpp"
#include "payload_message.hpp"

#include <systemd/sd-bus.h>

#include <sdbusplus/bus.hpp>

#include <cstdint>
#include <span>

namespace mpci
{

/** A call sent without waiting: the slot of its pending reply (unref it to
 * cancel the call), or how it could not be built or queued (nothing is
 * pending then). */
using StartedCall = Outcome<sd_bus_slot*>;

/**
 * Sends one SendReceiveMctpMessagePayload call on `conn` (null: none)
 * without waiting for it, with the request's call timeout (by default
 * sd-bus's method-call timeout), as the blocking exchange makes it.
 * @param onReply runs once, when the connection is processed, with the reply
 *                or the error sd-bus made up for it (a timeout, a closed
 *                connection); never while this function runs
 */
StartedCall startPayloadExchange(
    sdbusplus::bus_t* conn, const PayloadRequest& request,
    sd_bus_message_handler_t onReply, void* userdata);

/**
 * The response carried by a reply that startPayloadExchange's callback got,
 * judged as the blocking exchange judges its reply (responseOf).
 * @return the bytes, read in place (valid while the reply is); or the failed
 *         call (its error worded as the blocking exchange words it), a reply
 *         of the wrong shape, or a response longer than capacity.
 */
Outcome<std::span<const uint8_t>> finishPayloadExchange(sd_bus_message* reply,
                                                        uint16_t capacity);

} // namespace mpci
