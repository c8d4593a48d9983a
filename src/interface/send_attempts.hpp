// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "dbus/call_failure.hpp"
#include "dbus/payload_message.hpp"

#include <cstdint>

namespace mpci
{

/** One send as its caller asked for it, built once where it enters the
 * library and handed down whole. */
struct SendRequest
{
    // The endpoint, the request bytes and the daemon's wait.
    PayloadRequest payload;
    // The longest response taken, clamped to what the exchange carries.
    uint16_t capacity = 0;
    // How many attempts the caller allows (one is made even for 0).
    uint32_t attempts = 0;
};

/** The request of a send whose length the caller checked already (at most
 * MPCI_MAX_PAYLOAD), with a daemon wait of MPCI_RESPONSE_TIMEOUT_MS. */
SendRequest sendRequest(uint8_t eid, const uint8_t* bytes, uint32_t length,
                        uint32_t capacity, uint32_t attempts);

/**
 * Whether a send makes another attempt after one that failed, which it
 * counts in `attempt`. Both sends follow it: attempts go on until
 * `attempts` were made, but never after one whose request the daemon may
 * still answer.
 */
bool anotherAttempt(uint32_t& attempt, uint32_t attempts,
                    const CallFailure& failure);

/** "D-Bus method call failed: <what>" for an exchange whose call failed or
 * whose reply has the wrong shape; a response too long is refused
 * silently. */
void reportFailedExchange(const CallFailure& failure);

/** A failed attempt of mpci_send_msg or mpci_send_msg_async: the
 * exchange's line, then "Failed VTQ_sendPCIeCmd". */
void reportFailedAttempt(const CallFailure& failure);

} // namespace mpci
