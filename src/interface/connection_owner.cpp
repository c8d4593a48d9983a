// SPDX-License-Identifier: Apache-2.0
#include "connection_owner.hpp"

#include "mpci.h"

#include "dbus/connection.hpp"
#include "dbus/late_replies.hpp"
#include "library_lock.hpp"

#include <pthread.h>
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

// Runs as a thread that registered ends, normally or cancelled, after it
// has left the library: a thread-specific value's destructor. (A C++
// thread_local would do the same, but its access makes the library need
// the dynamic loader's TLS helper.)
void threadEnded(void* /*value*/)
{
    const auto lock = lockLibrary();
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

// The key whose value each registering thread sets. Deleted when the
// library is unloaded, so that no thread calls into unloaded code.
class ThreadEndKey
{
  public:
    ThreadEndKey() : created(pthread_key_create(&key, threadEnded) == 0) {}
    ~ThreadEndKey()
    {
        if (created)
        {
            pthread_key_delete(key);
        }
    }
    ThreadEndKey(const ThreadEndKey&) = delete;
    ThreadEndKey& operator=(const ThreadEndKey&) = delete;

    // Whether the calling thread's end will be seen.
    bool watchThisThread() const
    {
        static int value;
        return created && pthread_setspecific(key, &value) == 0;
    }

  private:
    pthread_key_t key{};
    bool created;
};

} // namespace

void connectionMadeOnThisThread()
{
    owner = {};
    if (!::bus || gettid() == getpid())
    {
        return;
    }
    static const ThreadEndKey threadEndKey;
    if (threadEndKey.watchThisThread())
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
    forgetConnection(conn);
    if (isKept(conn))
    {
        sd_bus_flush(conn);
        sd_bus_close(conn);
    }
    ::bus.reset();
}

} // namespace mpci
