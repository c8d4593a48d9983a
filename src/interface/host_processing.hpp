// SPDX-License-Identifier: Apache-2.0
#pragma once

namespace mpci
{

// The deferred work (the watch's deadlines, the steps of the asynchronous
// sends) where the host processes the connection itself: with its own
// sd_bus_process (a poll on sd_bus_get_fd, _events and _timeout, an
// sdbusplus asio connection) or sd-bus's own event sources
// (sd_bus_attach_event). Such a host never calls mpci_process and the
// library's event source is on no loop, so the work is due where that host
// looks: an alarm that sd-bus keeps (dbus/bus_alarm.hpp), whose timeout
// sd_bus_get_timeout names and which rings inside the host's
// sd_bus_process, one step a ring. Every function here expects the
// library's lock to be held.

/** The host polls or processes through the library (mpci_get_fd,
 * mpci_get_events, mpci_get_timeout, mpci_process): from then on those
 * serve the deadlines. */
void noteLibraryProcessing();

/** Whether nothing of the library's processes the connection: neither
 * mpci_process and its kin nor the library's event source. */
bool hostProcessesItself();

/** Whether no processing can come any more for work left on the library's
 * connection: the host processes it itself and it is no longer open. */
bool nothingProcesses();

/** Sets the alarm when work is due and only the host's own processing
 * would do it; from the lock's release hook. */
void refreshAlarm() noexcept;

} // namespace mpci
