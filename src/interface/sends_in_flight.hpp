// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "mpci.h"

#include "send_attempts.hpp"

#include <cstdint>

namespace mpci
{

// The asynchronous sends under way. Every function here expects the
// library's lock to be held.

/**
 * Starts an asynchronous send on the library's connection. Its first attempt
 * is sent at once when no earlier send waits and the bus has room for it
 * (MPCI_MAX_ASYNC_CALLS); otherwise it waits behind the others, in order.
 * An attempt that fails at once is retried at a later processing of the
 * connection (advanceSends), never in here, and done never runs in here.
 * @return false when memory ran out before the send existed (done never
 *         runs); true otherwise.
 */
bool startSend(const SendRequest& request, SendDoneCallback done,
               void* context);

/**
 * Starts an asynchronous exchange (mpci_exchange_async) as startSend starts
 * a send, on the same lists: its attempts use the request's wait and call
 * timeout, print nothing, hand nothing to MCTP_RecvReq, and a further one
 * waits `retryDelayMs` first (sendsDeadline). done gets the last attempt's
 * errno value.
 */
bool startExchange(const SendRequest& request, uint16_t retryDelayMs,
                   ExchangeDoneCallback done, void* context);

/** When the earliest pause of an exchange ends (CLOCK_MONOTONIC, us);
 * UINT64_MAX while none pauses. */
uint64_t sendsDeadline();

/**
 * Completes every send under way with status 6 (an exchange with
 * -ECANCELED): those that failed already,
 * those whose call is pending (in the order the calls went out), then those
 * waiting to be sent; their late replies are dropped. While it runs,
 * failingSendsInFlight() is true. A registration calls it before it releases
 * the connection.
 */
void failSendsInFlight();

/** Completes with status 6, without further attempts, every send that
 * waits for a processing (finished, or queued or pausing before its next
 * attempt; an exchange with its last result or -ENOTCONN); those whose call
 * is pending stay. */
void failWaitingSends();

/** At exit: drops every send, cancelling its call; nobody is called back,
 * since the callers' contexts may be gone already. */
void dropSends() noexcept;

/** Whether failSendsInFlight is running (new sends are refused then). */
bool failingSendsInFlight();

/** Whether a call of an asynchronous send is pending on the connection: its
 * reply callback would run in any processing of the connection. */
bool sendCallsPending();

/** Whether advanceSends has something to do: a failure to complete, or a
 * waiting attempt (queued, or at the end of its pause) with room on the
 * bus. */
bool sendsDue();

/**
 * One step of the sends outside any reply callback: completes the oldest
 * send whose every attempt failed, or else sends the next waiting attempt
 * when the bus has room. Whether it did something.
 */
bool advanceSends();

} // namespace mpci
