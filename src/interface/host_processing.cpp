// SPDX-License-Identifier: Apache-2.0
#include "host_processing.hpp"

#include "cancellation.hpp"
#include "connection_state.hpp"
#include "dbus/bus_alarm.hpp"
#include "library_lock.hpp"
#include "sends_in_flight.hpp"

#include <algorithm>
#include <cstdint>

namespace mpci
{
namespace
{

// One step of the deferred work, inside the host's processing: as
// mpci_process and the library's source, one at a time, so a long run of
// attempts that fail at once leaves the host's own work its turns.
void ring()
{
    // A cancel while a line is written acts once sd-bus has control back,
    // never unwinding it out of its own dispatch.
    const CancelDeferred deferred;
    catchAllButUnwind(
        [] {
        const auto lock = lockLibrary();
        if (!advanceSends())
        {
            advanceLibraryWatch();
        }
        if (nothingProcesses())
        {
            failWaitingSends();
        }
        },
        // The lock could not be taken: the work stays due, and the release
        // of the next call sets the alarm again.
        [](const std::exception*) {});
}

} // namespace

void noteLibraryProcessing()
{
    connectionState.libraryProcessing = true;
}

bool hostProcessesItself()
{
    return !connectionState.libraryProcessing &&
           connectionState.attachment.source == nullptr;
}

bool nothingProcesses()
{
    if (!hostProcessesItself())
    {
        return false;
    }
    sd_bus* const conn = libraryConnection();
    return conn == nullptr || sd_bus_is_open(conn) <= 0;
}

void refreshAlarm() noexcept
{
    if (!hostProcessesItself())
    {
        return;
    }
    const uint64_t due = sendsDue() ? 0 : libraryWatchDeadline();
    if (due == BusAlarm::never)
    {
        return;
    }
    const CancelDeferred deferred;
    catchAllButUnwind(
        [due] {
        // Not set (a closed connection, a bus that refuses it): the work
        // waits for a processing of the library's, or is refused where it
        // would start (see nothingProcesses).
        static_cast<void>(
            setAlarm(connectionState.alarm, libraryConnection(), due, ring));
        },
        [](const std::exception*) {});
}

} // namespace mpci
