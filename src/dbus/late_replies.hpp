// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "call_context.hpp"

#include <systemd/sd-bus.h>

#include <cstdint>

namespace mpci
{

// sd-bus 252 keeps every message a synchronous call reads but does not
// want in the connection's read queue, until sd_bus_process dispatches it;
// a reply that comes after its call gave up would stay there for the life
// of the process (docs/reliability.md). These functions take such replies
// out again, without running any of the host's handlers and without losing
// any of its messages:
//
// - They work only while no event loop is attached to the connection, while
//   it is open, outside a dispatch, and while nothing else processes it
//   (CallContext).
// - While they run, a filter of the library's, added in front of the
//   host's, takes every message first: it keeps a reply the library is
//   waiting for, drops a reply to a call the library gave up on, and holds
//   back everything else, which goes back into the read queue afterwards,
//   in the order it came.
// - What sd-bus does before the filters stays: the reply callback of a
//   host's asynchronous call, and its timeout, would run.

/** CLOCK_MONOTONIC in microseconds, the clock of awaitReply's start. */
uint64_t nowUs();

/** Drops the replies of the abandoned calls that reached the read queue.
 * Costs nothing while no call was abandoned. */
void dropLateReplies(const CallContext& calls, sd_bus* conn);

/**
 * Waits for the reply to `cookie` after sd_bus_call gave up with EINTR,
 * until `timeoutUs` (0: sd-bus's method-call timeout) since `start`
 * (CLOCK_MONOTONIC, us).
 * @return 1 with the reply (or error reply) in *reply; -ETIMEDOUT when it
 *         did not come in time; -EINTR when the library cannot wait on this
 *         connection (see above); another negative errno on a broken
 *         connection.
 */
int awaitReply(const CallContext& calls, sd_bus* conn, uint64_t cookie,
               uint64_t start, uint64_t timeoutUs, sd_bus_message** reply);

} // namespace mpci
