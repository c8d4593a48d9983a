// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

namespace mpci
{

// The sd-event loop the host asked the library's connections to use, and
// the library's own event source on it. The library does not attach the
// connection with sd_bus_attach_event: sd-bus's own sources would process
// it without the library's lock, beside other threads' calls. Its source
// waits on the readiness descriptor (readiness.hpp) and processes the
// connection under the lock. Every function here expects the library's lock
// to be held.

/** Keeps `event` (a new reference is taken) as the loop for the library's
 * connections, replacing the one kept before. */
void rememberEvent(sd_event* event);

/**
 * Readies `connection` (null: none yet) for dispatch: the library's source
 * goes to the loop that dispatches it, the one the host attached the
 * connection to itself or else the remembered one, and the readiness
 * descriptor follows the connection. Does nothing without either loop.
 * @return 0, or a negative errno when the source cannot be made.
 */
int prepareDispatch(sd_bus* connection);

/** Whether the library's own source on a loop processes `connection`. */
bool loopProcesses(sd_bus* connection);

/** The connection the library's own source processes; null for none. */
sd_bus* loopConnection();

/**
 * Makes the readiness descriptor show at once that advanceSends() has
 * work (a failure to complete, or an attempt that waits for room on the
 * bus); until it is done, mpci_get_timeout reports 0 too.
 */
void wakeForWaiting();

/** At the end of a watched thread: keeps its default loop if the library
 * holds it (see thread_end.hpp). */
void loopThreadEnded();

} // namespace mpci
