// SPDX-License-Identifier: Apache-2.0
#include "connection_owner.hpp"

#include "mpci.h"

#include "connection_state.hpp"
#include "thread_end.hpp"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <new>
#include <vector>

namespace mpci
{
namespace
{

OwnerThread& owner()
{
    return connectionState.owner;
}

} // namespace

void connectionThreadEnded()
{
    // Another registration may have replaced or cleared the owner since; then this thread's end
    // must leave the current owner's record alone.
    if (owner().thread != gettid())
    {
        return;
    }
    // The reference is taken once per connection, and only while the library still holds it.
    if (owner().conn != nullptr && libraryConnection() == owner().conn &&
        !owner().keeps(owner().conn))
    {
        try
        {
            auto*& kept = owner().keptConnections;
            if (kept == nullptr)
            {
                kept = new std::vector<sd_bus*>;
            }
            kept->push_back(owner().conn);
        }
        catch (const std::bad_alloc&)
        {
            // Unrecorded, the reference below still keeps it from being
            // freed; only its close on release is lost.
        }
        sd_bus_ref(owner().conn);
    }
    owner().forget();
}

void connectionMadeOnThisThread()
{
    // Cleared first, so that without a connection, on the main thread or when the thread's end
    // cannot be watched, no earlier owner stays recorded.
    owner().forget();
    if (!::bus || gettid() == getpid())
    {
        return;
    }
    if (watchThisThreadsEnd())
    {
        owner().conn = libraryConnection();
        owner().thread = gettid();
    }
}

} // namespace mpci
