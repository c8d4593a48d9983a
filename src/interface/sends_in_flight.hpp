// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "mpci.h"

#include <cstdint>

namespace mpci
{

// The asynchronous sends under way. Every function here expects the
// library's lock to be held.

/**
 * Starts an asynchronous send on the library's connection and sends its
 * first attempt; attempts that fail at once are retried at once. When every
 * attempt failed already, the failure waits for the next processing of the
 * connection: done never runs in here.
 * @return false when memory ran out before the send existed (done never
 *         runs); true otherwise.
 */
bool startSend(uint8_t eid, const uint8_t* request, uint32_t length,
               uint32_t capacity, uint32_t attempts, SendDoneCallback done,
               void* context);

/**
 * Completes every send in flight, and every failure still waiting, with
 * status 6, in the order they were started; their late replies are dropped.
 * While it runs, replacingConnection() is true. A registration calls it
 * before it releases the connection.
 */
void failSendsInFlight();

/** Whether failSendsInFlight is running (new sends are refused then). */
bool replacingConnection();

/** Whether a call of an asynchronous send is pending on the connection: its
 * reply callback would run in any processing of the connection. */
bool sendsInFlight();

/** Whether a send failed before any processing and waits to be completed. */
bool completionWaiting();

/** Completes the oldest waiting failure; false when none was waiting. */
bool completeWaiting();

} // namespace mpci
