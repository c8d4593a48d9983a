// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "mpci.h"

#include "discovery_steps.hpp"

#include <cstdint>
#include <vector>

namespace mpci
{

// The watch of the controllers behind mpci_watch: it coalesces the change
// signals into bursts, runs a re-discovery when a burst settled, and reports
// what changed against the last table the library wrote. Every function
// here expects the library's lock to be held.

/** The table a discovery just wrote into eidList, and its vendor: the
 * watch's comparison base and the vendor it discovers again with. */
void rememberTable(uint16_t vendorId,
                   const std::vector<ControllerRecord>& records);

/**
 * Starts the watch, or replaces its callback, context and settle time, on
 * the library's connection.
 * @return 0 once the bus routes the signals; -ENOTCONN without a
 *         connection; another negative errno when a match cannot be added.
 */
int startWatch(uint32_t settleMs, ControllersChangedCallback changed,
               void* context);

/** Ends the watch: removes the matches, drops the burst and the
 * re-discovery under way. */
void stopWatch();

/** A registration is about to replace the connection: the re-discovery
 * under way and a pending burst are dropped, the matches removed. */
void watchConnectionReplacing();

/** The registration made its new connection: the matches go onto it. */
void watchConnectionReplaced();

/** When the next re-discovery is due (CLOCK_MONOTONIC, us); UINT64_MAX
 * when none is pending, or while one runs. */
uint64_t watchDeadline();

/** Whether a re-discovery is due now. */
bool watchDue();

/** Starts the re-discovery when it is due; whether it did. */
bool advanceWatch();

/** Whether a query of a re-discovery waits for its reply: its callback
 * would run in any processing of the connection. */
bool watchCallsInFlight();

} // namespace mpci
