// SPDX-License-Identifier: Apache-2.0
#include "late_replies.hpp"

#include "discovery/controller_watch.hpp"
#include "interface/event_attachment.hpp"
#include "interface/sends_in_flight.hpp"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <new>
#include <vector>

namespace mpci
{
namespace
{

struct Abandoned
{
    sd_bus* conn;
    uint64_t cookie;
};

// Calls given up on whose reply has not been seen yet, in a fixed table:
// nothing to allocate, and nothing to destroy at exit or unload while a
// thread may still send. A reply that never comes (a daemon that keeps a
// call for ever) must not fill it for good: when it is full, the oldest
// entry makes room.
constexpr size_t abandonedCap = 256;
Abandoned abandoned[abandonedCap];
size_t abandonedCount = 0; // entries 0 .. abandonedCount-1, oldest first

bool forgetAbandoned(sd_bus* conn, uint64_t cookie)
{
    Abandoned* const end = abandoned + abandonedCount;
    Abandoned* const found =
        std::find_if(abandoned, end, [&](const Abandoned& a) {
            return a.conn == conn && a.cookie == cookie;
        });
    if (found == end)
    {
        return false;
    }
    std::copy(found + 1, end, found);
    --abandonedCount;
    return true;
}

// One pass of sd_bus_process with the library's filter in front.
struct Sweep
{
    uint64_t wanted = 0; // the reply awaited, 0 for none
    sd_bus_message* reply = nullptr;
    std::vector<sd_bus_message*> heldBack;
};

int takeFirst(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/)
{
    auto& sweep = *static_cast<Sweep*>(userdata);
    uint8_t type = 0;
    uint64_t replyTo = 0;
    if (sd_bus_message_get_type(m, &type) >= 0 &&
        (type == SD_BUS_MESSAGE_METHOD_RETURN ||
         type == SD_BUS_MESSAGE_METHOD_ERROR) &&
        sd_bus_message_get_reply_cookie(m, &replyTo) >= 0)
    {
        if (sweep.wanted != 0 && replyTo == sweep.wanted &&
            sweep.reply == nullptr)
        {
            sweep.reply = sd_bus_message_ref(m);
            return 1;
        }
        if (forgetAbandoned(sd_bus_message_get_bus(m), replyTo))
        {
            return 1; // dropped: nobody waits for it
        }
    }
    try
    {
        sweep.heldBack.push_back(sd_bus_message_ref(m));
    }
    catch (const std::bad_alloc&)
    {
        // No room to hold it: back into the queue at once.
        sd_bus_message_unref(m);
        sd_bus_enqueue_for_read(sd_bus_message_get_bus(m), m);
    }
    return 1;
}

// Whether the library may process the connection at all. Not while an
// asynchronous send of its own is in flight: sd-bus would run that send's
// reply callback, and with it the host's completion, inside this call (so
// would a re-discovery's, and the watch's report with it). Nor
// while an event loop processes it, the host's or the library's own.
bool mayProcess(sd_bus* conn)
{
    return sd_bus_get_event(conn) == nullptr && !loopProcesses(conn) &&
           sd_bus_is_open(conn) > 0 &&
           sd_bus_get_current_message(conn) == nullptr && !sendsInFlight() &&
           !watchCallsInFlight();
}

// Adds the filter in front of every other one (sd-bus runs the newest
// first) for the length of the object, then puts the held-back messages
// back into the read queue in the order they came.
class FilterInFront
{
  public:
    FilterInFront(sd_bus* conn, Sweep& sweep) : conn(conn), sweep(sweep)
    {
        added = sd_bus_add_filter(conn, &slot, takeFirst, &sweep) >= 0;
    }
    ~FilterInFront()
    {
        sd_bus_slot_unref(slot);
        for (auto* m : sweep.heldBack)
        {
            sd_bus_enqueue_for_read(conn, m);
            sd_bus_message_unref(m);
        }
        sweep.heldBack.clear();
    }
    FilterInFront(const FilterInFront&) = delete;
    FilterInFront& operator=(const FilterInFront&) = delete;

    bool added = false;

  private:
    sd_bus* conn;
    Sweep& sweep;
    sd_bus_slot* slot = nullptr;
};

} // namespace

uint64_t nowUs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u +
           static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void abandonReply(sd_bus* conn, uint64_t cookie)
{
    if (abandonedCount == abandonedCap)
    {
        std::copy(abandoned + 1, abandoned + abandonedCap, abandoned);
        --abandonedCount;
    }
    abandoned[abandonedCount++] = {conn, cookie};
}

void forgetConnection(sd_bus* conn)
{
    Abandoned* const end = abandoned + abandonedCount;
    abandonedCount = static_cast<size_t>(
        std::remove_if(abandoned, end,
                       [&](const Abandoned& a) { return a.conn == conn; }) -
        abandoned);
}

void dropLateReplies(sd_bus* conn)
{
    uint64_t queued = 0;
    if (abandonedCount == 0 || !mayProcess(conn) ||
        sd_bus_get_n_queued_read(conn, &queued) < 0 || queued == 0)
    {
        return;
    }
    Sweep sweep;
    FilterInFront filter(conn, sweep);
    if (!filter.added)
    {
        return;
    }
    // Only what is queued now: each pass takes the head of the queue, and
    // whatever is held back goes in again only after the last pass.
    while (sd_bus_get_n_queued_read(conn, &queued) >= 0 && queued > 0 &&
           sd_bus_process(conn, nullptr) > 0)
    {}
}

int awaitReply(sd_bus* conn, uint64_t cookie, uint64_t start,
               sd_bus_message** reply)
{
    if (!mayProcess(conn))
    {
        return -EINTR;
    }
    uint64_t timeout = 0;
    if (sd_bus_get_method_call_timeout(conn, &timeout) < 0)
    {
        return -EINTR;
    }
    const uint64_t deadline = start + timeout;

    Sweep sweep;
    sweep.wanted = cookie;
    FilterInFront filter(conn, sweep);
    if (!filter.added)
    {
        return -EINTR;
    }
    // Held-back messages go back only at the end, so the queue empties and
    // each pass reads what arrives next.
    for (;;)
    {
        if (sd_bus_is_open(conn) <= 0)
        {
            return -ECONNRESET;
        }
        const int r = sd_bus_process(conn, nullptr);
        if (sweep.reply != nullptr)
        {
            *reply = sweep.reply;
            return 1;
        }
        if (r < 0)
        {
            return r;
        }
        if (r > 0)
        {
            continue;
        }
        const uint64_t now = nowUs();
        if (now >= deadline)
        {
            return -ETIMEDOUT;
        }
        const int w = sd_bus_wait(conn, deadline - now);
        if (w < 0 && w != -EINTR)
        {
            return w;
        }
    }
}

} // namespace mpci
