// SPDX-License-Identifier: Apache-2.0
#include "late_replies.hpp"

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

// One pass of sd_bus_process with the library's filter in front.
struct Sweep
{
    explicit Sweep(AbandonedCalls& abandoned) : abandoned(abandoned) {}

    AbandonedCalls& abandoned;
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
        if (sweep.abandoned.forget(sd_bus_message_get_bus(m), replyTo))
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
// asynchronous send of its own is in flight, nor while an event loop
// processes it, the host's or the library's own (see CallContext).
bool mayProcess(const CallContext& calls, sd_bus* conn)
{
    return sd_bus_get_event(conn) == nullptr &&
           !calls.processedElsewhere(conn) && sd_bus_is_open(conn) > 0 &&
           sd_bus_get_current_message(conn) == nullptr;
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

void AbandonedCalls::add(sd_bus* conn, uint64_t cookie) noexcept
{
    if (count == capacity)
    {
        std::copy(entries + 1, entries + capacity, entries);
        --count;
    }
    entries[count++] = {conn, cookie};
}

bool AbandonedCalls::forget(sd_bus* conn, uint64_t cookie) noexcept
{
    Entry* const end = entries + count;
    Entry* const found = std::find_if(entries, end, [&](const Entry& e) {
        return e.conn == conn && e.cookie == cookie;
    });
    if (found == end)
    {
        return false;
    }
    std::copy(found + 1, end, found);
    --count;
    return true;
}

void AbandonedCalls::forgetConnection(sd_bus* conn) noexcept
{
    Entry* const end = entries + count;
    count = static_cast<size_t>(
        std::remove_if(entries, end,
                       [&](const Entry& e) { return e.conn == conn; }) -
        entries);
}

void dropLateReplies(const CallContext& calls, sd_bus* conn)
{
    uint64_t queued = 0;
    if (calls.abandoned.empty() || !mayProcess(calls, conn) ||
        sd_bus_get_n_queued_read(conn, &queued) < 0 || queued == 0)
    {
        return;
    }
    Sweep sweep(calls.abandoned);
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

int awaitReply(const CallContext& calls, sd_bus* conn, uint64_t cookie,
               uint64_t start, uint64_t timeoutUs, sd_bus_message** reply)
{
    if (!mayProcess(calls, conn))
    {
        return -EINTR;
    }
    uint64_t timeout = timeoutUs;
    if (timeout == 0 && sd_bus_get_method_call_timeout(conn, &timeout) < 0)
    {
        return -EINTR;
    }
    const uint64_t deadline = start + timeout;

    Sweep sweep(calls.abandoned);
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
