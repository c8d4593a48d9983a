// SPDX-License-Identifier: Apache-2.0
#pragma once

// Every line the library prints is written here, by the D-Bus calls,
// discovery and the exported functions alike.
//
// Standard output gets printf lines, buffered as the host's stdio buffers
// them and never flushed by the library. Standard error gets std::cerr lines
// ended by std::endl, so each is flushed as it is written.
//
// A line never ends a call early and never throws: one that cannot be
// written (a full disk behind fd 2, a failing stream buffer, memory running
// out while it is formatted) is dropped. The host's std::cerr is left as the
// host set it: its exception mask, its format flags and its error state
// (error bits set by the library's own failed write are cleared again).
// Only glibc's forced unwind of a cancelled thread passes through.
//
// Each write is a cancellation point: a thread blocked on a full pipe behind
// fd 2 can be cancelled there. So none of these is ever called inside a
// catch handler: a forced unwind that starts while another exception is
// being handled ends the process (std::terminate). A handler only keeps the
// exception (moved out, or held through std::current_exception); the line
// is written once the handler is left.

#include <exception>
#include <string_view>

namespace mpci
{

/** "D-Bus method call failed: <what>" on standard error: a failed
 * SendReceiveMctpMessagePayload exchange, blocking or not. */
void reportExchangeFailure(const std::exception& error);

/** "Failed to get property from <path>: <what>" on standard error. */
void reportPropertyFailure(std::string_view path, const std::exception& error);

/** "Error getting managed objects: <what>" on standard error: a failed
 * query of the object mapper. */
void reportPathQueryFailure(const std::exception& error);

/** "[mpci_watch] the object mapper did not list <path>" on standard error:
 * a re-discovery took the mapper's answer although it still missed (or
 * still listed) an object the service had announced (or removed). */
void reportMapperBehind(std::string_view path);

/** "[mpci_watch] GetManagedObjects of <service> failed, reading it property
 * by property: <what>" on standard error: a re-discovery could not read the
 * service's objects at once. */
void reportBulkReadFailure(std::string_view service,
                           const std::exception& error);

/** "DeviceId[<id in hexadecimal>] is not support." on standard error. */
void reportUnsupportedDevice(int deviceId);

/** "[prepareEidList] <n> qualifying controllers left out: the table holds
 * <size>" on standard error. */
void reportControllersLeftOut(unsigned long leftOut, unsigned tableSize);

/** "[mpci_register] <what>", or "[mpci_register] unknown error" for an
 * exception that is not a std::exception, on standard error. */
void reportRegistrationError(const std::exception* error);

/** "[mpci_register] No ctrl found!" on standard output. */
void reportNoController();

/** "Failed VTQ_sendPCIeCmd" on standard output. */
void reportSendFailed();

/** "[mpci_respond] EID <eid> tag <tag>: <answer>" on standard error: an
 * answer to a controller's request that the MCTP daemon did not queue;
 * `answer` is what the daemon answered ("the daemon answered -3"), or the
 * failed call. */
void reportAnswerFailure(unsigned eid, unsigned tag, std::string_view answer);

} // namespace mpci
