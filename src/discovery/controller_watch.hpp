// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "mpci.h"

#include "discovery_steps.hpp"
#include "watch_state.hpp"

#include <cstdint>
#include <vector>

namespace mpci
{

// The watch of the controllers behind mpci_watch: it coalesces the change
// signals into bursts, runs a re-discovery when a burst settled, and reports
// what changed against the last table the library wrote. Every function
// here works on the WatchState it is handed (the library's connection
// state holds it) and expects the library's lock to be held.

/** The table a registration's discovery just wrote into eidList, and its
 * vendor: the watch's comparison base and the vendor it discovers again
 * with. */
void rememberRegistration(WatchState& watch, uint16_t vendorId,
                          const std::vector<ControllerRecord>& records);

/** The table prepareEidList just wrote into eidList: the comparison base
 * when it is of the vendor the watch follows (or no registration chose one
 * yet). Another vendor's table leaves the watch alone; its next report
 * writes eidList again. */
void rememberTable(WatchState& watch, uint16_t vendorId,
                   const std::vector<ControllerRecord>& records);

/**
 * Starts the watch, or replaces its callback, context and settle time, on
 * the library's connection `conn`.
 * @return 0 once the bus routes the signals; -ENOTCONN without a
 *         connection (null); another negative errno when a match cannot be
 *         added.
 */
int startWatch(WatchState& watch, sd_bus* conn, uint32_t settleMs,
               ControllersChangedCallback changed, void* context);

/** Ends the watch: removes the matches, drops the burst and the
 * re-discovery under way. */
void stopWatch(WatchState& watch);

/** A registration is about to replace the connection: the re-discovery
 * under way and a pending burst are dropped, the matches removed. */
void watchConnectionReplacing(WatchState& watch);

/** The registration made its new connection `conn`: the matches go onto
 * it. */
void watchConnectionReplaced(WatchState& watch, sd_bus* conn);

/** When the next re-discovery is due (CLOCK_MONOTONIC, us); UINT64_MAX
 * when none is pending, or while one runs. */
uint64_t watchDeadline(const WatchState& watch);

/** Whether a re-discovery is due now. */
bool watchDue(const WatchState& watch);

/** Starts the re-discovery when it is due, on the connection `bus` holds;
 * whether it did. */
bool advanceWatch(WatchState& watch, const BusHolder& bus);

/** Whether a query of a re-discovery waits for its reply: its callback
 * would run in any processing of the connection. */
bool watchCallsInFlight(const WatchState& watch);

} // namespace mpci
