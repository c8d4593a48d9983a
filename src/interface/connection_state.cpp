// SPDX-License-Identifier: Apache-2.0
#include "connection_state.hpp"

#include "mpci.h"

#include "dbus/connection.hpp"
#include "init_order.hpp"
#include "sends_in_flight.hpp"

#include <systemd/sd-bus.h>

namespace mpci
{

ConnectionState connectionState
    __attribute__((init_priority(MPCI_INIT_PRIORITY_STATE)));

ConnectionState::~ConnectionState()
{
    // The sends' calls and the library's source hold references to the
    // connection; the descriptors go last, once the source that waits on
    // them is gone.
    dropSends();
    releaseAttachment();
    closeReadiness();
}

namespace
{

bool processedElsewhere(sd_bus* conn)
{
    return loopProcesses(conn) || sendCallsPending();
}

} // namespace

CallContext libraryCalls()
{
    return {connectionState.abandoned, processedElsewhere};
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
    connectionState.abandoned.forgetConnection(conn);
    if (connectionState.owner.keeps(conn))
    {
        sd_bus_flush(conn);
        sd_bus_close(conn);
    }
    ::bus.reset();
}

} // namespace mpci
