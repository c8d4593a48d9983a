// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "mpci.h"

#include "call_failure.hpp"
#include "outcome.hpp"

#include <systemd/sd-bus.h>

#include <sdbusplus/bus.hpp>
#include <sdbusplus/message.hpp>

#include <cstdint>
#include <optional>
#include <span>

namespace mpci
{

/** One request to an endpoint, as both sends make it. */
struct PayloadRequest
{
    uint8_t eid = 0;
    const uint8_t* bytes = nullptr;
    uint16_t length = 0;
    // How long the daemon waits for the endpoint's response, in ms.
    uint16_t waitMs = MPCI_RESPONSE_TIMEOUT_MS;
    // The bus call's own timeout, in us; 0: sd-bus's method-call timeout.
    uint64_t callTimeoutUs = 0;
};

/**
 * The SendReceiveMctpMessagePayload call for one exchange, (yayq): the
 * endpoint, the request bytes and the daemon's wait in milliseconds. The
 * bytes are copied into the message directly. A request that cannot be
 * appended leaves the message as it is; it then fails when it is sent.
 * @throws sdbusplus::exception::SdBusError when the call cannot be created.
 */
sdbusplus::message_t newPayloadCall(sdbusplus::bus_t& conn,
                                    const PayloadRequest& request);

/** What a method return of the payload call holds, judged as both sends
 * judge it. */
struct PayloadReply
{
    // Set when the response cannot be read ("sd_bus_message_read_array").
    std::optional<CallFailure> failure;
    // The response bytes, read in place: valid as long as the reply is.
    std::span<const uint8_t> response;
    // Whether the response fits the capacity; one that does not is refused
    // silently.
    bool fits = false;
};

PayloadReply judgeReply(sd_bus_message* reply, uint16_t capacity);

/** The response of a method return, judged by judgeReply: the bytes (read
 * in place), or a failure of the wrong shape or a response too long. */
Outcome<std::span<const uint8_t>> responseOf(sd_bus_message* reply,
                                             uint16_t capacity);

} // namespace mpci
