// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "mpci.h"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace mpci::test
{

/** One done callback as the test saw it. */
struct Completion
{
    uintptr_t context;
    uint8_t eid;
    int status;
    std::vector<uint8_t> response;
    uint32_t length;
    bool insideSend; // ran while mpci_send_msg_async was running
};

/** Records the completions of the sends started through startAsync. */
class Completions
{
  public:
    /** mpci_send_msg_async with `context` as the context; notes whether a
     * completion runs inside the call. */
    int startAsync(uint8_t eid, const std::vector<uint8_t>& request,
                   uint32_t capacity, uint32_t attempts, uintptr_t context)
    {
        insideSend = true;
        const int r = mpci_send_msg_async(
            eid, request.empty() ? nullptr : request.data(),
            static_cast<uint32_t>(request.size()), capacity, attempts, record,
            // A tag the callback gets back, never dereferenced.
            // NOLINTNEXTLINE(performance-no-int-to-ptr)
            reinterpret_cast<void*>(context));
        insideSend = false;
        return r;
    }

    static void record(void* context, uint8_t eid, int status, uint8_t* data,
                       uint32_t length)
    {
        seen.push_back(
            {reinterpret_cast<uintptr_t>(context), eid, status,
             data != nullptr ? std::vector<uint8_t>(data, data + length)
                             : std::vector<uint8_t>{},
             length, insideSend});
        if (onDone)
        {
            onDone(seen.back());
        }
    }

    static void clear()
    {
        seen.clear();
        onDone = nullptr;
    }

    static inline std::vector<Completion> seen;
    // Runs inside each done callback, after it was recorded.
    static inline std::function<void(const Completion&)> onDone;

  private:
    static inline bool insideSend = false;
};

/**
 * A host's plain poll loop on the library's connection: polls mpci_get_fd
 * for mpci_get_events until mpci_get_timeout, then calls mpci_process until
 * it returns 0. Stops once `done` holds or `limit` passed.
 * @return whether `done` held.
 */
inline bool pollUntil(
    const std::function<bool()>& done,
    std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done())
    {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end)
        {
            return false;
        }
        auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
        uint64_t until = 0;
        const int t = mpci_get_timeout(&until);
        if (t > 0)
        {
            timespec ts{};
            clock_gettime(CLOCK_MONOTONIC, &ts);
            const uint64_t nowUs =
                uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
            const auto left = std::chrono::milliseconds(
                until > nowUs ? (until - nowUs + 999) / 1000 : 0);
            wait = std::min(wait, left);
        }
        const int fd = mpci_get_fd();
        const int events = mpci_get_events();
        if (fd >= 0 && events >= 0 && wait.count() > 0)
        {
            pollfd p{fd, static_cast<short>(events), 0};
            ::poll(&p, 1, static_cast<int>(wait.count()));
        }
        else if (fd < 0 && wait.count() > 0)
        {
            // No descriptor (a closed connection): only the timeout wakes.
            ::poll(nullptr, 0,
                   static_cast<int>(std::min<long long>(wait.count(), 10)));
        }
        while (mpci_process() > 0)
        {}
    }
    return true;
}

/** The loop of a host that processes the connection itself, without the
 * library: a poll on sd_bus_get_fd, _events and _timeout, then
 * sd_bus_process until it has nothing left, until `done` holds or `limit`
 * passed. A connection sd-bus no longer processes ends the loop.
 * @return whether `done` held. */
inline bool processOwnUntil(
    sd_bus* conn, const std::function<bool()>& done,
    std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done())
    {
        int r = 0;
        while ((r = sd_bus_process(conn, nullptr)) > 0)
        {
            if (done())
            {
                return true;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (r < 0 || now >= end)
        {
            return done();
        }
        auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
        uint64_t until = UINT64_MAX;
        if (sd_bus_get_timeout(conn, &until) > 0)
        {
            timespec ts{};
            clock_gettime(CLOCK_MONOTONIC, &ts);
            const uint64_t nowUs =
                uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
            wait = std::min(
                wait, std::chrono::milliseconds(
                          until > nowUs ? (until - nowUs + 999) / 1000 : 0));
        }
        pollfd p{sd_bus_get_fd(conn),
                 static_cast<short>(std::max(sd_bus_get_events(conn), 0)), 0};
        ::poll(&p, 1, static_cast<int>(wait.count()));
    }
    return true;
}

/** Runs an sd-event loop until `done` holds or `limit` passed.
 * @return whether `done` held. */
inline bool runLoopUntil(
    sd_event* loop, const std::function<bool()>& done,
    std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done())
    {
        if (std::chrono::steady_clock::now() >= end)
        {
            return false;
        }
        sd_event_run(loop, 100000);
    }
    return true;
}

/** Keeps processing for `span` and returns how many completions came. */
inline size_t pollFor(std::chrono::milliseconds span)
{
    const size_t before = Completions::seen.size();
    pollUntil([] { return false; }, span);
    return Completions::seen.size() - before;
}

} // namespace mpci::test
