// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "connection_owner.hpp"
#include "dbus/bus_alarm.hpp"
#include "dbus/call_context.hpp"
#include "dbus/connection.hpp"
#include "event_attachment.hpp"
#include "readiness.hpp"
#include "send_queues.hpp"

#include <cstdint>

namespace mpci
{

struct WatchState;
struct Listening;

/**
 * Everything the library keeps about its connection, the one in `bus`, in
 * one object, as sd-bus keeps a connection's in its struct sd_bus. A
 * registration releases what it held for the connection before (see
 * releaseConnection) and makes the new one; the object itself lives as
 * long as the library, and the exit tears it down whole, in the order its
 * destructor names. Each file of this room works on its own part; the
 * rooms below are handed what they need (libraryCalls()).
 *
 * A part joins as a member, with its teardown at exit in the destructor.
 * The teardown runs with the library lock held for good
 * (holdLibraryAtExit): a thread still in the library as the process exits
 * is waited for, and stops at the lock when it calls in again. Every member
 * is trivially destructible all the same (the watch, whose state is not,
 * is held by a pointer the teardown clears): in a child forked while
 * another thread held the lock, the teardown runs without it.
 */
struct ConnectionState
{
    // Made (and its destructor registered) at its initialisation priority;
    // sets the library lock's release hook to the readiness refresh.
    ConnectionState() noexcept;
    ~ConnectionState();
    ConnectionState(const ConnectionState&) = delete;
    ConnectionState& operator=(const ConnectionState&) = delete;

    // The descriptor a host waits on, following the connection.
    Readiness readiness;
    // The loop the host named and the library's source on it.
    Attachment attachment;
    // The thread that made the connection, and those of ended threads.
    OwnerThread owner;
    // Calls given up on whose replies are dropped when they come.
    AbandonedCalls abandoned;
    // The asynchronous sends under way.
    SendQueues sends;
    // The wake-up sd-bus keeps for a host that processes the connection
    // itself (host_processing.hpp), and whether the host processes it
    // through the library instead.
    BusAlarm alarm;
    bool libraryProcessing = false;
    // The sd-bus connection of the object in `bus`, as last found.
    ConnectionLookup lookup;
    // The controllers' watch and the last table the library wrote: made
    // by the first registration or mpci_watch (libraryWatch).
    WatchState* watch = nullptr;
    // The listening to the controllers' own messages: made by the first
    // registration or mpci_listen (libraryListening).
    Listening* listening = nullptr;
};

/** The library's one ConnectionState. Its parts expect the library's lock
 * to be held. */
extern ConnectionState connectionState;

/** The watch's state, made on first use.
 * @throws std::bad_alloc when memory runs out. */
WatchState& libraryWatch();

/** The next deadline of the deferred work, the watch's or the end of an
 * asynchronous exchange's pause (CLOCK_MONOTONIC, us); UINT64_MAX without
 * one. */
uint64_t libraryWatchDeadline();

/** Starts the re-discovery of the watch when it is due; whether it did. */
bool advanceLibraryWatch();

/**
 * The sd-bus connection `bus` holds, for the calls that work on sd-bus
 * directly.
 * @return 0 with *conn set; -ENOTCONN while no registration has opened one
 *         (and for a mocked connection); sd-bus's own error when the
 *         connection can no longer be used from here (-ECHILD after fork).
 */
int libraryConnection(sd_bus** conn);

/** The same, null for every failure. */
sd_bus* libraryConnection();

/** What a blocking call on the library's connection is handed. */
CallContext libraryCalls();

/**
 * Lets go of `bus`, as bus.reset() does, with what the library kept about
 * its connection; a connection kept for an ended thread is flushed and
 * closed first, so that only its memory remains.
 */
void releaseConnection();

} // namespace mpci
