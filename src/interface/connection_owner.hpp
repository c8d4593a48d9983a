// SPDX-License-Identifier: Apache-2.0
#pragma once

namespace mpci
{

// sd_bus_default ties the connection it makes to the calling thread
// (thread_end.hpp). These functions, called with the library lock held,
// keep the library from ever freeing such a connection after its thread
// ended.

/**
 * Called after a registration made `bus` from the calling thread's default
 * connection. When that thread ends while the library still holds the
 * connection, the library takes a reference of its own that it never
 * releases: sends from other threads keep working on it, and sd-bus never
 * frees it. The main thread is left out: its thread-local storage lasts as
 * long as the process, and its connection is released at exit as before.
 */
void connectionMadeOnThisThread();

/** At the end of a watched thread: keeps the connection it registered. */
void connectionThreadEnded();

/**
 * Lets go of `bus`, as bus.reset() does; a connection kept for an ended
 * thread is flushed and closed first, so that only its memory remains.
 */
void releaseConnection();

} // namespace mpci
