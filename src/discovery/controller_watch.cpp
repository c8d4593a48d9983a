// SPDX-License-Identifier: Apache-2.0
#include "controller_watch.hpp"

#include "cancellation.hpp"
#include "dbus/async_discovery.hpp"
#include "dbus/change_signals.hpp"
#include "dbus/connection.hpp"
#include "dbus/late_replies.hpp"
#include "diagnostics/diagnostics.hpp"
#include "interface/init_order.hpp"
#include "table_changes.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <string>

namespace mpci
{
namespace
{

constexpr uint64_t never = UINT64_MAX;
constexpr uint64_t defaultSettleMs = 1000;
// A re-discovery that the mapper has not caught up with is made again at
// most this many times, within the burst's bound.
constexpr unsigned mapperTries = 10;
constexpr uint64_t boundFactor = 10;

// The objects the services announced in a burst, per subtree, with the
// interface discovery asks the mapper for.
struct Announced
{
    std::set<std::string> added[2];
    std::set<std::string> removed[2];

    void note(const ObservedChange& change)
    {
        const auto i = static_cast<size_t>(change.subtree);
        if (change.kind == ObservedChange::Kind::ownerChanged)
        {
            // What the mapper lists of the service now follows its name,
            // not the objects it announced before.
            added[i].clear();
            removed[i].clear();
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
    Announced announced;
};

struct Watch
{
    // Not constexpr, so that it is made (and its destructor registered) at
    // its initialisation priority.
    Watch() noexcept {}
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // At exit the watch ends without callbacks; the connection is still
    // there (it goes later).
    ~Watch()
    {
        run.reset();
        dropChangeMatches(matches);
    }

    bool active = false;
    uint64_t settleUs = defaultSettleMs * 1000;
    ControllersChangedCallback changed = nullptr;
    void* context = nullptr;
    std::vector<sd_bus_slot*> matches;

    Burst burst;
    std::unique_ptr<AsyncDiscovery> run;
    Burst runBurst;

    // The last table the library wrote, and its vendor.
    uint16_t vendorId = 0;
    std::vector<ControllerRecord> table;
};

Watch watch __attribute__((init_priority(MPCI_INIT_PRIORITY_SENDS)));

void onChange(const ObservedChange& change)
{
    if (!watch.active)
    {
        return;
    }
    const uint64_t now = nowUs();
    if (watch.burst.first == 0)
    {
        watch.burst.first = now;
    }
    watch.burst.last = now;
    watch.burst.announced.note(change);
}

// The first object the mapper's answers miss (or still list), of those the
// run's burst announced; empty when it caught up.
std::string mapperBehind(const Discovery& discovery, const Announced& burst)
{
    const std::vector<std::string>* listed[2] = {&discovery.endpointPaths(),
                                                 &discovery.inventoryPaths()};
    for (size_t i = 0; i < 2; ++i)
    {
        const auto lists = [&](const std::string& path) {
            return std::find(listed[i]->begin(), listed[i]->end(), path) !=
                   listed[i]->end();
        };
        for (const auto& path : burst.added[i])
        {
            if (!lists(path))
            {
                return path;
            }
        }
        for (const auto& path : burst.removed[i])
        {
            if (lists(path))
            {
                return path;
            }
        }
    }
    return {};
}

// Whether the run is made again, a settle time from now, within its bound.
bool retryLater(const Burst& ran)
{
    const uint64_t now = nowUs();
    if (ran.tries + 1 >= mapperTries ||
        now + watch.settleUs > ran.first + boundFactor * watch.settleUs)
    {
        return false;
    }
    if (watch.burst.first != 0)
    {
        // Changes came meanwhile: that burst runs anyway, knowing these.
        Announced both = ran.announced;
        both.merge(watch.burst.announced);
        watch.burst.announced = std::move(both);
        return true;
    }
    watch.burst = ran;
    watch.burst.last = now;
    ++watch.burst.tries;
    return true;
}

MPCI_CATCHES_FORCED_UNWIND void report(
    const std::vector<MpciControllerChange>& changes, uint8_t count)
{
    if (changes.empty() || !watch.active || watch.changed == nullptr)
    {
        return;
    }
    try
    {
        watch.changed(watch.context, changes.data(),
                      static_cast<uint32_t>(changes.size()), count, eidList);
    }
    catch (const abi::__forced_unwind&)
    {
        throw;
    }
    catch (...)
    {
        // What the host's callback threw is its own and must not cross
        // sd-bus or the event loop.
    }
}

void onRunFinished(AsyncDiscovery& run, bool succeeded)
{
    if (watch.run.get() != &run)
    {
        return;
    }
    // Ours until the end of this function; the watch may start another.
    const std::unique_ptr<AsyncDiscovery> done = std::move(watch.run);
    const Burst ran = std::move(watch.runBurst);
    watch.runBurst = {};
    if (!succeeded)
    {
        return;
    }
    const Discovery& discovery = done->discovery();
    const std::string behind = mapperBehind(discovery, ran.announced);
    if (!behind.empty())
    {
        if (retryLater(ran))
        {
            return;
        }
        reportMapperBehind(behind);
    }
    const auto& records = discovery.records();
    for (size_t i = 0; i < records.size(); ++i)
    {
        writeRecord(eidList[i], records[i], discovery.vendor());
    }
    const auto changes = compareTables(watch.table, records);
    watch.table = records;
    watch.vendorId = discovery.vendor();
    // Nothing of the watch is used after the callback: it may unwatch,
    // watch or register.
    report(changes, static_cast<uint8_t>(records.size()));
}

// The connection that held the matches was freed, and they with it.
void matchesFreed()
{
    watch.matches.clear();
}

int addMatches()
{
    sd_bus* conn = libraryConnection();
    if (conn == nullptr)
    {
        return -ENOTCONN;
    }
    std::vector<sd_bus_slot*> fresh;
    if (const int r = addChangeMatches(conn, fresh, onChange, matchesFreed);
        r < 0)
    {
        return r;
    }
    dropChangeMatches(watch.matches);
    watch.matches = std::move(fresh);
    return 0;
}

} // namespace

void rememberTable(uint16_t vendorId,
                   const std::vector<ControllerRecord>& records)
{
    watch.vendorId = vendorId;
    watch.table = records;
}

int startWatch(uint32_t settleMs, ControllersChangedCallback changed,
               void* context)
{
    // Matches that already route the signals stay; a replaced connection
    // (the host's own doing) gets new ones.
    if (!watch.active || watch.matches.empty() ||
        sd_bus_slot_get_bus(watch.matches.front()) != libraryConnection())
    {
        if (const int r = addMatches(); r < 0)
        {
            return r;
        }
    }
    watch.active = true;
    watch.settleUs =
        uint64_t{settleMs != 0 ? settleMs : defaultSettleMs} * 1000u;
    watch.changed = changed;
    watch.context = context;
    return 0;
}

void stopWatch()
{
    watch.active = false;
    watch.changed = nullptr;
    watch.context = nullptr;
    watch.run.reset();
    watch.runBurst = {};
    watch.burst = {};
    dropChangeMatches(watch.matches);
}

void watchConnectionReplacing()
{
    watch.run.reset();
    watch.runBurst = {};
    watch.burst = {};
    dropChangeMatches(watch.matches);
}

void watchConnectionReplaced()
{
    if (watch.active)
    {
        // Without matches the watch stays quiet until mpci_watch is called
        // again; the registration itself goes on.
        static_cast<void>(addMatches());
    }
}

uint64_t watchDeadline()
{
    if (!watch.active || watch.run || watch.burst.first == 0)
    {
        return never;
    }
    return std::min(watch.burst.last + watch.settleUs,
                    watch.burst.first + boundFactor * watch.settleUs);
}

bool watchDue()
{
    const uint64_t deadline = watchDeadline();
    return deadline != never && deadline <= nowUs();
}

bool advanceWatch()
{
    if (!watchDue())
    {
        return false;
    }
    watch.runBurst = std::move(watch.burst);
    watch.burst = {};
    watch.run = std::make_unique<AsyncDiscovery>(watch.vendorId, onRunFinished);
    // May finish at once (nothing could be sent); then the run is gone.
    watch.run->start();
    return true;
}

bool watchCallsInFlight()
{
    return watch.run && watch.run->pending();
}

} // namespace mpci
