// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "mpci.h"

#include "dbus/change_signals.hpp"
#include "discovery_steps.hpp"
#include "watch_rediscovery.hpp"

#include <systemd/sd-bus.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace mpci
{

/** The settle time of mpci_watch(0, ...). */
inline constexpr uint64_t defaultWatchSettleMs = 1000;

// The objects the services announced in a burst, per subtree, with the
// interface discovery asks the mapper for.
struct Announced
{
    std::array<std::set<std::string>, 2> added;
    std::array<std::set<std::string>, 2> removed;
    // The service came back on the bus: the mapper's answers lack its
    // objects until the mapper says it has read it (or the bound passes).
    std::array<bool, 2> awaitingMapper{};
    // The service's owner changed in the burst: what it announced before
    // no longer counts.
    std::array<bool, 2> ownerChanged{};

    void note(const ObservedChange& change)
    {
        const auto i = static_cast<size_t>(change.subtree);
        if (change.kind == ObservedChange::Kind::ownerChanged)
        {
            // What the mapper lists of the service now follows its name,
            // not the objects it announced before.
            added[i].clear();
            removed[i].clear();
            awaitingMapper[i] = change.serviceOnBus;
            ownerChanged[i] = true;
            return;
        }
        if (!change.listedInterface)
        {
            return;
        }
        if (change.kind == ObservedChange::Kind::objectAdded)
        {
            removed[i].erase(change.path);
            added[i].insert(change.path);
        }
        else if (change.kind == ObservedChange::Kind::objectRemoved)
        {
            added[i].erase(change.path);
            removed[i].insert(change.path);
        }
    }

    // `later` happened after this.
    void merge(const Announced& later)
    {
        for (size_t i = 0; i < 2; ++i)
        {
            if (later.ownerChanged[i])
            {
                // As note() does within one burst: the owner's change
                // starts the service's list afresh.
                added[i] = later.added[i];
                removed[i] = later.removed[i];
                awaitingMapper[i] = later.awaitingMapper[i];
                ownerChanged[i] = true;
                continue;
            }
            awaitingMapper[i] = awaitingMapper[i] || later.awaitingMapper[i];
            for (const auto& path : later.added[i])
            {
                removed[i].erase(path);
                added[i].insert(path);
            }
            for (const auto& path : later.removed[i])
            {
                added[i].erase(path);
                removed[i].insert(path);
            }
        }
    }
};

struct Burst
{
    uint64_t first = 0; // 0: no burst
    uint64_t last = 0;
    // Re-discoveries of this burst the mapper was behind for.
    unsigned tries = 0;
    // A follow-up of a burst whose bound passed with the mapper still
    // behind: it runs at this time (0: when it settled), or with the next
    // change.
    uint64_t notBefore = 0;
    // Follow-ups made so far for the objects of this burst.
    unsigned followUps = 0;
    Announced announced;
};

/**
 * Everything the watch of the controllers keeps: what mpci_watch asked
 * for, its matches on the connection, the burst of changes that gathers,
 * the re-discovery under way, and the last table the library wrote. Held
 * by the library's connection state and handed to the functions of
 * controller_watch.hpp.
 */
struct WatchState
{
    WatchState() = default;
    WatchState(const WatchState&) = delete;
    WatchState& operator=(const WatchState&) = delete;

    // Ends the watch without callbacks: the re-discovery's query is
    // cancelled and the matches removed.
    ~WatchState()
    {
        run.reset();
        dropChangeMatches(matches);
    }

    bool active = false;
    uint64_t settleUs = defaultWatchSettleMs * 1000;
    ControllersChangedCallback changed = nullptr;
    void* context = nullptr;
    // The matches' bookkeeping, which their callbacks reach, and the
    // matches themselves.
    ChangeMatches signals;
    std::vector<sd_bus_slot*> matches;

    Burst burst;
    std::unique_ptr<WatchRediscovery> run;
    Burst runBurst;
    // Per subtree: a re-discovery read the mapper's answers while the
    // mapper still read the service that came back (the burst's bound
    // passed first). The mapper's IntrospectionComplete of it then starts a
    // burst, so the controllers are reported back once it lists them.
    std::array<bool, 2> readEarly{};
    // The services whose GetManagedObjects failed for good on this
    // connection: re-discoveries read them through the mapper and Get, and
    // only for them does the watch wait for the mapper.
    PerPropertyServices perProperty{};

    // The last table the library wrote of the vendor the watch follows,
    // and that vendor: the last registration's, once there was one.
    bool vendorChosen = false;
    uint16_t vendorId = 0;
    std::vector<ControllerRecord> table;
};

} // namespace mpci
