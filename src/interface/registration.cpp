// SPDX-License-Identifier: Apache-2.0
#include "mpci.h"

#include "cancellation.hpp"
#include "connection_owner.hpp"
#include "connection_state.hpp"
#include "diagnostics/diagnostics.hpp"
#include "discovery/controller_discovery.hpp"
#include "discovery/controller_watch.hpp"
#include "library_lock.hpp"
#include "listening.hpp"
#include "readiness.hpp"
#include "sends_in_flight.hpp"

#include <systemd/sd-bus.h>

#include <exception>
#include <type_traits>

namespace
{

// Wraps the thread's default connection, adopting the reference that
// sd_bus_default hands out. The object is built on the stack first so that
// the reference is released on every failure: a missing unique name while
// it is made, or memory running out while it moves to the heap.
std::unique_ptr<sdbusplus::bus_t> connectDefault()
{
    sd_bus* connection = nullptr;
    sd_bus_default(&connection);
    sdbusplus::bus_t fresh(connection, std::false_type{});
    return std::make_unique<sdbusplus::bus_t>(std::move(fresh));
}

// What a registration does; its failures are mpci_register's to report.
int registerHost(uint16_t vendorId, CtrlFoundCallback ctrlFound,
                 RecvReqCallback recvReq)
{
    mpci::failSendsInFlight();
    mpci::WatchState& watch = mpci::libraryWatch();
    mpci::watchConnectionReplacing(watch);
    mpci::listeningConnectionReplacing();

    // Drop our own reference before asking for the default connection
    // again: when it was the last one, sd-bus forgets a connection that
    // may have gone away and hands out a fresh one. Connecting waits for the
    // bus inside sd-bus.
    mpci::cancelDeferred([&watch, vendorId] {
        mpci::releaseConnection();
        ::bus = connectDefault();
        mpci::connectionMadeOnThisThread();
        // Where the host waits for the connection, the new one shows.
        sd_bus* const conn = mpci::libraryConnection();
        mpci::followConnection(conn);
        mpci::watchConnectionReplaced(watch, conn);
        mpci::listeningConnectionReplaced(conn, vendorId);
    });

    const uint8_t count =
        mpci::findControllers(mpci::libraryCalls(), watch, vendorId,
                              mpci::DiscoveryFor::registration);
    if (count == 0)
    {
        mpci::reportNoController();
        return MPCI_NO_CTRL;
    }
    if (ctrlFound != nullptr)
    {
        ctrlFound(count, eidList);
    }
    MCTP_RecvReq = recvReq;
    return MPCI_OK;
}

} // namespace

extern "C" int mpci_register(uint16_t vendorId, uint32_t /*reserved*/,
                             CtrlFoundCallback ctrlFound,
                             RecvReqCallback recvReq)
{
    const auto lock = mpci::lockLibrary();
    std::exception_ptr failure;
    const std::exception* error = nullptr;
    const int status = mpci::catchAllButUnwind(
        [&] { return registerHost(vendorId, ctrlFound, recvReq); },
        [&](const std::exception* e) {
        failure = std::current_exception();
        error = e;
        return MPCI_NO_CTRL;
        });
    if (failure)
    {
        // Reported once the handler is left (diagnostics.hpp). The pointer
        // stays valid: libstdc++'s exception_ptr holds the thrown object
        // itself, never a copy of it.
        mpci::reportRegistrationError(error);
    }
    return status;
}

extern "C" int mpci_unregister(void)
{
    const auto lock = mpci::lockLibrary();
    return MPCI_OK;
}
