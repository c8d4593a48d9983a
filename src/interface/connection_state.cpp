// SPDX-License-Identifier: Apache-2.0
#include "connection_state.hpp"

#include "mpci.h"

#include "dbus/bus_alarm.hpp"
#include "discovery/controller_watch.hpp"
#include "host_processing.hpp"
#include "init_order.hpp"
#include "library_lock.hpp"
#include "listening.hpp"
#include "readiness.hpp"
#include "sends_in_flight.hpp"

#include <systemd/sd-bus.h>

#include <algorithm>

namespace mpci
{

ConnectionState connectionState
    __attribute__((init_priority(MPCI_INIT_PRIORITY_STATE)));

namespace
{

// Whatever a call left due shows where the host waits once the call lets
// go of the lock: on the library's descriptor, or in sd-bus's own timeout.
void afterLibraryCall()
{
    refreshReadiness();
    refreshAlarm();
}

} // namespace

ConnectionState::ConnectionState() noexcept
{
    setLockReleaseHook(afterLibraryCall);
}

ConnectionState::~ConnectionState()
{
    // The watch ends without callbacks while the connection its matches
    // and its query are on is still there.
    delete watch;
    watch = nullptr;
    // As the watch: the listening ends without callbacks.
    delete listening;
    listening = nullptr;
    // The sends' calls and the library's source hold references to the
    // connection; the descriptors go last, once the source that waits on
    // them is gone.
    dropSends();
    clearAlarm(alarm);
    releaseAttachment();
    closeReadiness();
}

namespace
{

bool processedElsewhere(sd_bus* conn)
{
    return loopProcesses(conn) || sendCallsPending() ||
           alarmSet(connectionState.alarm, conn) ||
           (connectionState.watch != nullptr &&
            watchCallsInFlight(*connectionState.watch));
}

} // namespace

WatchState& libraryWatch()
{
    if (connectionState.watch == nullptr)
    {
        connectionState.watch = new WatchState;
    }
    return *connectionState.watch;
}

uint64_t libraryWatchDeadline()
{
    const uint64_t watch = connectionState.watch != nullptr
                               ? watchDeadline(*connectionState.watch)
                               : UINT64_MAX;
    return std::min(watch, sendsDeadline());
}

bool advanceLibraryWatch()
{
    return connectionState.watch != nullptr &&
           advanceWatch(*connectionState.watch, ::bus);
}

int libraryConnection(sd_bus** conn)
{
    return findConnection(::bus.get(), connectionState.lookup, conn);
}

sd_bus* libraryConnection()
{
    sd_bus* conn = nullptr;
    libraryConnection(&conn);
    return conn;
}

CallContext libraryCalls()
{
    return {connectionState.abandoned, processedElsewhere, ::bus};
}

void releaseConnection()
{
    connectionState.owner.forget();
    if (!::bus)
    {
        return;
    }
    sd_bus* const conn = libraryConnection();
    unfollowConnection(conn);
    clearAlarm(connectionState.alarm);
    connectionState.abandoned.forgetConnection(conn);
    if (connectionState.owner.keeps(conn))
    {
        sd_bus_flush(conn);
        sd_bus_close(conn);
    }
    ::bus.reset();
}

} // namespace mpci
