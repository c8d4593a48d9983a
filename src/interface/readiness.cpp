// SPDX-License-Identifier: Apache-2.0
#include "readiness.hpp"

#include "cancellation.hpp"
#include "connection_state.hpp"
#include "dbus/late_replies.hpp"
#include "library_lock.hpp"
#include "sends_in_flight.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace mpci
{
namespace
{

constexpr uint64_t never = Readiness::never;

Readiness& state()
{
    return connectionState.readiness;
}

bool inMakingProcess()
{
    return state().process == getpid();
}

int passOn(sd_bus_message* /*m*/, void* /*userdata*/, sd_bus_error* /*error*/)
{
    return 0;
}

void stopShowingSocket()
{
    if (state().socket >= 0 && inMakingProcess())
    {
        epoll_ctl(state().epoll, EPOLL_CTL_DEL, state().socket, nullptr);
    }
    state().socket = -1;
    state().socketEvents = 0;
}

// sd-bus frees the slots before it closes the connection's socket, so the
// socket still leaves the set as itself.
void connectionFreed(void* /*userdata*/)
{
    const auto lock = lockLibrary();
    stopShowingSocket();
    state().conn = nullptr;
    state().watch = nullptr;
}

void showSocket(int fd, uint32_t events)
{
    if (fd != state().socket)
    {
        stopShowingSocket();
        if (fd < 0 || !inMakingProcess())
        {
            return;
        }
        epoll_event ev{};
        ev.events = events;
        if (epoll_ctl(state().epoll, EPOLL_CTL_ADD, fd, &ev) == 0 ||
            (errno == EEXIST &&
             epoll_ctl(state().epoll, EPOLL_CTL_MOD, fd, &ev) == 0))
        {
            state().socket = fd;
            state().socketEvents = events;
        }
        return;
    }
    if (fd >= 0 && events != state().socketEvents && inMakingProcess())
    {
        epoll_event ev{};
        ev.events = events;
        if (epoll_ctl(state().epoll, EPOLL_CTL_MOD, fd, &ev) == 0)
        {
            state().socketEvents = events;
        }
    }
}

void showWake(bool wanted)
{
    if (wanted == state().woken || !inMakingProcess())
    {
        return;
    }
    uint64_t count = 1;
    const ssize_t n = wanted ? ::write(state().wake, &count, sizeof(count))
                             : ::read(state().wake, &count, sizeof(count));
    // A read of an eventfd that was never written fails with EAGAIN.
    if (n == sizeof(count) || (!wanted && errno == EAGAIN))
    {
        state().woken = wanted;
    }
}

// The timer only ever needs to go off no later than sd-bus's next timeout.
// One set too early wakes the host once for nothing, so it is moved only
// when it must go off sooner or has gone off: a stream of sends, each with
// a later timeout, leaves it alone.
void showTimeout(uint64_t until)
{
    const bool wentOff = state().armedAt != never && state().armedAt <= nowUs();
    if ((!wentOff && until >= state().armedAt) || !inMakingProcess())
    {
        return;
    }
    itimerspec deadline{};
    if (until != never)
    {
        deadline.it_value.tv_sec = static_cast<time_t>(until / 1000000u);
        deadline.it_value.tv_nsec = static_cast<long>(until % 1000000u * 1000u);
    }
    if (timerfd_settime(state().timer, TFD_TIMER_ABSTIME, &deadline, nullptr) ==
        0)
    {
        state().armedAt = until;
    }
}

void closeAll()
{
    for (int* fd : {&state().timer, &state().wake, &state().epoll})
    {
        if (*fd >= 0)
        {
            ::close(*fd);
        }
        *fd = -1;
    }
}

} // namespace

void closeReadiness() noexcept
{
    // The exit holds the lock by now (holdLibraryAtExit), but for a child
    // forked while another thread held it: there the descriptors are left
    // to the process's end, as the epoll set is the parent's too.
    const LibraryLock lock(std::try_to_lock);
    if (lock.held())
    {
        unfollowConnection(state().conn);
        closeAll();
    }
}

int readinessDescriptor()
{
    if (state().epoll >= 0)
    {
        return inMakingProcess() ? state().epoll : -ECHILD;
    }
    state().epoll = epoll_create1(EPOLL_CLOEXEC);
    state().wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    state().timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    if (state().epoll < 0 || state().wake < 0 || state().timer < 0 ||
        epoll_ctl(state().epoll, EPOLL_CTL_ADD, state().wake, &ev) < 0 ||
        epoll_ctl(state().epoll, EPOLL_CTL_ADD, state().timer, &ev) < 0)
    {
        const int error = errno;
        closeAll();
        return -error;
    }
    state().process = getpid();
    return state().epoll;
}

void followConnection(sd_bus* conn)
{
    if (state().epoll < 0 || conn == state().conn)
    {
        return;
    }
    unfollowConnection(state().conn);
    if (conn == nullptr)
    {
        return;
    }
    sd_bus_slot* watch = nullptr;
    if (sd_bus_add_filter(conn, &watch, passOn, nullptr) < 0)
    {
        return;
    }
    sd_bus_slot_set_destroy_callback(watch, connectionFreed);
    // Floating, the connection holds the slot; our reference goes, so that
    // freeing the connection frees the slot and calls back.
    sd_bus_slot_set_floating(watch, 1);
    sd_bus_slot_unref(watch);
    state().conn = conn;
    state().watch = watch;
}

void unfollowConnection(sd_bus* conn)
{
    if (conn == nullptr || conn != state().conn)
    {
        return;
    }
    stopShowingSocket();
    // Ours again (no longer floating, it holds the connection), then freed,
    // which lets go of the connection too.
    sd_bus_slot_ref(state().watch);
    sd_bus_slot_set_destroy_callback(state().watch, nullptr);
    sd_bus_slot_set_floating(state().watch, 0);
    sd_bus_slot_unref(state().watch);
    state().watch = nullptr;
    state().conn = nullptr;
}

sd_bus* followedConnection()
{
    return state().conn;
}

void refreshReadiness() noexcept
{
    if (state().epoll < 0)
    {
        return;
    }
    // The eventfd's read and write are cancellation points.
    const CancelDeferred deferred;
    int fd = -1;
    uint32_t events = 0;
    uint64_t until = never;
    bool now = sendsDue();
    // A connection the host attached to a loop itself is that loop's.
    if (state().conn != nullptr && sd_bus_get_event(state().conn) == nullptr)
    {
        fd = sd_bus_get_fd(state().conn);
        const int e = sd_bus_get_events(state().conn);
        events = e > 0 ? static_cast<uint32_t>(e) : 0;
        uint64_t t = never;
        if (sd_bus_get_timeout(state().conn, &t) > 0)
        {
            now = now || t == 0;
            until = t == 0 ? never : t;
        }
    }
    // The watch's settle and bound deadlines wake the host as sd-bus's do.
    until = std::min(until, libraryWatchDeadline());
    showSocket(fd, events);
    showWake(now);
    showTimeout(until);
}

} // namespace mpci
