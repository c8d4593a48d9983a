// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <vector>

namespace mpci
{

// The sd-event loop the host asked the library's connections to use, and
// the library's own event source on it. The library does not attach the
// connection with sd_bus_attach_event: sd-bus's own sources would process
// it without the library's lock, beside other threads' calls. Its source
// waits on the readiness descriptor (readiness.hpp) and processes the
// connection under the lock. Every function here expects the library's lock
// to be held.

/** The loop the host named and the library's source on a loop. */
struct Attachment
{
    // The loop mpci_attach_event named.
    sd_event* event = nullptr;
    // The library's source on the loop that dispatches the connection.
    sd_event_source* source = nullptr;
    // Default loops of ended threads, one reference each that is never
    // given back. Made on the first one and never destroyed, so the memory
    // stays reachable to the end.
    std::vector<sd_event*>* keptLoops = nullptr;
};

/** At exit: lets go of the source and the loop. */
void releaseAttachment() noexcept;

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
int placeLoopSource(sd_bus* connection);

/** Whether the library's own source on a loop processes `connection`. */
bool loopProcesses(sd_bus* connection);

/** At the end of a watched thread: keeps its default loop if the library
 * holds it (see thread_end.hpp). */
void loopThreadEnded();

} // namespace mpci
