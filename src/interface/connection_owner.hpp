// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <vector>

namespace mpci
{

/** The thread whose default connection `bus` holds, while it is not main,
 * and the connections of ended threads. */
struct OwnerThread
{
    sd_bus* conn = nullptr;
    pid_t thread = 0;
    // Connections of ended threads, one reference each that is never given
    // back. Made on the first one and never destroyed, so the memory stays
    // reachable to the end.
    std::vector<sd_bus*>* keptConnections = nullptr;

    void forget() noexcept
    {
        conn = nullptr;
        thread = 0;
    }

    bool keeps(sd_bus* connection) const
    {
        return keptConnections != nullptr &&
               std::find(keptConnections->begin(), keptConnections->end(),
                         connection) != keptConnections->end();
    }
};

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

} // namespace mpci
