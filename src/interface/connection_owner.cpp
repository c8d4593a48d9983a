// SPDX-License-Identifier: Apache-2.0
#include "connection_owner.hpp"

#include "mpci.h"

#include "connection_state.hpp"
#include "dbus/connection.hpp"
#include "readiness.hpp"
#include "thread_end.hpp"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <vector>

namespace mpci
{
namespace
{

// The thread whose default connection `bus` holds, while it is not main.
struct Owner
{
    sd_bus* conn = nullptr;
    pid_t thread = 0;
};
Owner owner;

// Connections of ended threads, one reference each that is never given
// back. Made on the first one and never destroyed, so the memory stays
// reachable to the end.
std::vector<sd_bus*>* kept = nullptr;

bool isKept(sd_bus* conn)
{
    return kept != nullptr &&
           std::find(kept->begin(), kept->end(), conn) != kept->end();
}

} // namespace

void connectionThreadEnded()
{
    if (owner.thread != gettid())
    {
        return;
    }
    if (owner.conn != nullptr && libraryConnection() == owner.conn &&
        !isKept(owner.conn))
    {
        try
        {
            if (kept == nullptr)
            {
                kept = new std::vector<sd_bus*>;
            }
            kept->push_back(owner.conn);
        }
        catch (const std::bad_alloc&)
        {
            // Unrecorded, the reference below still keeps it from being
            // freed; only its close on release is lost.
        }
        sd_bus_ref(owner.conn);
    }
    owner = {};
}

void connectionMadeOnThisThread()
{
    owner = {};
    if (!::bus || gettid() == getpid())
    {
        return;
    }
    if (watchThisThreadsEnd())
    {
        owner = {libraryConnection(), gettid()};
    }
}

void releaseConnection()
{
    owner = {};
    if (!::bus)
    {
        return;
    }
    sd_bus* const conn = libraryConnection();
    unfollowConnection(conn);
    forgetConnectionState(conn);
    if (isKept(conn))
    {
        sd_bus_flush(conn);
        sd_bus_close(conn);
    }
    ::bus.reset();
}

} // namespace mpci
