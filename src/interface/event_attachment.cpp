// SPDX-License-Identifier: Apache-2.0
#include "event_attachment.hpp"

#include "cancellation.hpp"
#include "connection_state.hpp"
#include "library_lock.hpp"
#include "readiness.hpp"
#include "sends_in_flight.hpp"
#include "thread_end.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <vector>

namespace mpci
{

namespace
{

Attachment& attachment()
{
    return connectionState.attachment;
}

void keepLoop(sd_event* loop)
{
    auto*& kept = attachment().keptLoops;
    if (kept != nullptr &&
        std::find(kept->begin(), kept->end(), loop) != kept->end())
    {
        return;
    }
    try
    {
        if (kept == nullptr)
        {
            kept = new std::vector<sd_event*>;
        }
        kept->push_back(loop);
    }
    catch (const std::bad_alloc&)
    {
        // Unrecorded, the reference below still keeps it from being freed.
    }
    sd_event_ref(loop);
}

// The library is about to hold a reference to `loop`. A thread's default
// loop must then outlive that thread, as its connection does: the holding
// thread's end is watched; another thread's end cannot be, so its loop is
// kept at once. Main's storage lasts to the end of the process.
void holdingLoop(sd_event* loop)
{
    pid_t tid = 0;
    if (sd_event_get_tid(loop, &tid) < 0 || tid == getpid())
    {
        return;
    }
    if (tid != gettid() || !watchThisThreadsEnd())
    {
        keepLoop(loop);
    }
}

sd_event* sourceLoop()
{
    return attachment().source != nullptr
               ? sd_event_source_get_event(attachment().source)
               : nullptr;
}

int onPrepare(sd_event_source* /*source*/, void* /*userdata*/)
{
    // Letting go of the lock brings the descriptor up to date with what
    // this thread did on the connection outside the library since.
    {
        const auto lock = lockLibrary();
    }
    return 0;
}

// One turn of the library's source: a step of the sends or of the watch,
// or else a processing of the connection, under the library's lock.
void dispatchOnce()
{
    const auto lock = lockLibrary();
    // One step a turn: a long run of attempts that fail at once leaves the
    // loop's other sources their turns.
    if (advanceSends() || advanceLibraryWatch())
    {
        return;
    }
    sd_bus* conn = followedConnection();
    if (!loopProcesses(conn))
    {
        return;
    }
    const int r = sd_bus_process(conn, nullptr);
    // As sd-bus's own attachment does, a connection that cannot be
    // processed is closed rather than spun on. Not for a dispatch refused
    // from inside another, nor for another process's.
    if (r < 0 && r != -EBUSY && r != -ECHILD && followedConnection() == conn)
    {
        sd_bus_close(conn);
    }
}

int onReady(sd_event_source* /*source*/, int /*fd*/, uint32_t /*revents*/,
            void* /*userdata*/)
{
    // A cancel that comes during the dispatch (in a done callback, say)
    // acts at the thread's next cancellation point once the loop has
    // control back: never inside sd-bus, and never unwinding sd-event out
    // of its own dispatch. A done callback that ends its thread
    // (pthread_exit) unwinds on.
    const CancelDeferred deferred;
    catchAllButUnwind(dispatchOnce, [](const std::exception*) {
        // The lock could not be taken: the next round tries again.
    });
    return 0;
}

} // namespace

void releaseAttachment() noexcept
{
    sd_event_source_disable_unref(attachment().source);
    attachment().source = nullptr;
    sd_event_unref(attachment().event);
    attachment().event = nullptr;
}

void rememberEvent(sd_event* event)
{
    holdingLoop(event);
    sd_event_ref(event);
    sd_event_unref(attachment().event);
    attachment().event = event;
}

int placeLoopSource(sd_bus* connection)
{
    sd_event* const hostLoop =
        connection != nullptr ? sd_bus_get_event(connection) : nullptr;
    sd_event* const loop = hostLoop != nullptr ? hostLoop : attachment().event;
    int r = 0;
    if (loop != nullptr && sourceLoop() != loop)
    {
        r = readinessDescriptor();
        sd_event_source* source = nullptr;
        if (r >= 0)
        {
            r = sd_event_add_io(loop, &source, r, EPOLLIN, onReady, nullptr);
        }
        if (r >= 0)
        {
            r = sd_event_source_set_prepare(source, onPrepare);
        }
        if (r >= 0)
        {
            holdingLoop(loop);
            sd_event_source_disable_unref(attachment().source);
            attachment().source = source;
        }
        else
        {
            sd_event_source_disable_unref(source);
        }
    }
    followConnection(connection);
    return r < 0 ? r : 0;
}

bool loopProcesses(sd_bus* connection)
{
    return connection != nullptr && attachment().source != nullptr &&
           followedConnection() == connection &&
           sd_bus_get_event(connection) == nullptr;
}

void loopThreadEnded()
{
    for (sd_event* loop : {attachment().event, sourceLoop()})
    {
        pid_t tid = 0;
        if (loop != nullptr && sd_event_get_tid(loop, &tid) >= 0 &&
            tid == gettid())
        {
            keepLoop(loop);
        }
    }
}

} // namespace mpci
