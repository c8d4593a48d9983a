// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <cstdint>

namespace mpci
{

// The descriptor a host (or the library's own event source) waits on before
// it processes the connection. Waiting on the connection's socket is not
// enough once several threads use it: a blocking call on one thread reads
// the replies another thread's loop waits for into sd-bus's read queue,
// and a send on one thread brings a timeout the loop's wait does not know.
// So the library hands out an epoll descriptor of its own that holds
//
//  - the connection's socket, for the events sd_bus_get_events names,
//  - an eventfd, signalled while something waits for processing at once
//    (sd_bus_get_timeout says "now": queued messages; or a failed send
//    waits for its completion),
//  - a timerfd, armed no later than sd-bus's next timeout.
//
// Every call into the library brings it up to date before it lets go of the
// lock, so whatever a thread's call changed shows on the descriptor at
// once. Every function here expects the library's lock to be held.

/** The descriptor's parts and what it shows; trivially destructible, so
 * that a thread still in the library at exit finds it closed rather than
 * destroyed. */
struct Readiness
{
    static constexpr uint64_t never = UINT64_MAX;

    int epoll = -1;
    int wake = -1;
    int timer = -1;
    // The process that made them: a forked child shares them with its
    // parent and must leave them alone.
    pid_t process = 0;

    sd_bus* conn = nullptr;
    // A filter that does nothing, floating on `conn`: its destroy callback
    // says when sd-bus frees the connection.
    sd_bus_slot* watch = nullptr;
    // What the descriptor shows now.
    int socket = -1;
    uint32_t socketEvents = 0;
    bool woken = false;
    uint64_t armedAt = never;
};

/**
 * The descriptor, made on first use; it stays the same for the life of the
 * library, whichever connection it follows.
 * @return the descriptor, or a negative errno when it cannot be made.
 */
int readinessDescriptor();

/**
 * Makes the descriptor show `conn`, the library's connection (null: none).
 * Costs nothing when it shows that one already. The library learns by
 * itself when a connection it follows is freed (the host may replace `bus`
 * on its own), so `conn` need only be alive now.
 */
void followConnection(sd_bus* conn);

/** Stops following `conn`, when the library lets go of it. */
void unfollowConnection(sd_bus* conn);

/** The connection the descriptor follows; null for none. */
sd_bus* followedConnection();

/** Brings the descriptor up to date; nothing while none was made. */
void refreshReadiness() noexcept;

/** At exit or unload: stops following the connection, which the host may
 * keep, and closes the descriptors; not while another thread is in the
 * library. */
void closeReadiness() noexcept;

} // namespace mpci
