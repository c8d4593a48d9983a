// SPDX-License-Identifier: Apache-2.0
#include "controller_watch.hpp"

#include "cancellation.hpp"
#include "dbus/late_replies.hpp"
#include "diagnostics/diagnostics.hpp"
#include "table_changes.hpp"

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
// A re-discovery that the mapper has not caught up with is made again at
// most this many times, within the burst's bound.
constexpr unsigned mapperTries = 10;
constexpr uint64_t boundFactor = 10;
// A burst the mapper was still behind for at its bound is made again this
// many times at most, one bound after it was taken, then two, four and
// eight: a mapper busy for longer still ends with the right table.
constexpr unsigned maxFollowUps = 4;

void onChange(void* context, const ObservedChange& change)
{
    WatchState& watch = *static_cast<WatchState*>(context);
    if (!watch.active)
    {
        return;
    }
    const auto subtree = static_cast<size_t>(change.subtree);
    if (change.kind == ObservedChange::Kind::introspected)
    {
        // A burst that waits for the mapper to read the service may run
        // once its settle time passed. The signal is a change only when a
        // re-discovery went ahead without it: that one found the mapper's
        // old answers.
        watch.burst.announced.awaitingMapper[subtree] = false;
        if (!watch.readEarly[subtree])
        {
            return;
        }
        watch.readEarly[subtree] = false;
    }
    else if (change.kind == ObservedChange::Kind::ownerChanged)
    {
        // The service's name decides what the mapper lists of it now.
        watch.readEarly[subtree] = false;
    }
    const uint64_t now = nowUs();
    if (watch.burst.first == 0 || watch.burst.notBefore != 0)
    {
        // A follow-up waiting for its time runs with this change instead.
        watch.burst.first = now;
        watch.burst.notBefore = 0;
        watch.burst.tries = 0;
    }
    watch.burst.last = now;
    watch.burst.announced.note(change);
}

// The first object the mapper's answers miss (or still list), of those the
// run's burst announced, in the subtrees the run asked the mapper for;
// empty when it caught up.
std::string mapperBehind(const WatchRediscovery& run, const Announced& burst)
{
    const Discovery& discovery = run.discovery();
    const std::vector<std::string>* listed[2] = {&discovery.endpointPaths(),
                                                 &discovery.inventoryPaths()};
    for (size_t i = 0; i < 2; ++i)
    {
        if (!run.readPerProperty(static_cast<DiscoveredService>(i)))
        {
            // Read from the service itself: the mapper was not asked.
            continue;
        }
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
bool retryLater(WatchState& watch, const Burst& ran)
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
    watch.burst.notBefore = 0;
    ++watch.burst.tries;
    return true;
}

// The run was taken with the mapper behind at the bound: the same objects
// are looked for again, later (the mapper lists them after all, and
// announces nothing when it does).
void followUp(WatchState& watch, const Burst& ran)
{
    if (ran.followUps >= maxFollowUps)
    {
        return;
    }
    Announced objects = ran.announced;
    // A service that came back is followed by its IntrospectionComplete.
    objects.awaitingMapper = {};
    if (watch.burst.first != 0)
    {
        // Changes came meanwhile: that burst runs anyway, knowing these.
        objects.merge(watch.burst.announced);
        watch.burst.announced = std::move(objects);
        watch.burst.followUps = ran.followUps + 1;
        return;
    }
    const uint64_t when =
        nowUs() + (boundFactor * watch.settleUs << ran.followUps);
    Burst later;
    later.first = when;
    later.last = when;
    later.notBefore = when;
    later.followUps = ran.followUps + 1;
    later.announced = std::move(objects);
    watch.burst = std::move(later);
}

void report(const WatchState& watch,
            const std::vector<MpciControllerChange>& changes, uint8_t count)
{
    if (changes.empty() || !watch.active || watch.changed == nullptr)
    {
        return;
    }
    catchAllButUnwind(
        [&] {
        watch.changed(watch.context, changes.data(),
                      static_cast<uint32_t>(changes.size()), count, eidList);
        },
        // What the host's callback threw is its own and must not cross
        // sd-bus or the event loop.
        [](const std::exception*) {});
}

void onRunFinished(void* context, WatchRediscovery& run, bool succeeded)
{
    WatchState& watch = *static_cast<WatchState*>(context);
    if (watch.run.get() != &run)
    {
        return;
    }
    // Ours until the end of this function; the watch may start another.
    const std::unique_ptr<WatchRediscovery> done = std::move(watch.run);
    const Burst ran = std::move(watch.runBurst);
    watch.runBurst = {};
    for (size_t i = 0; i < watch.readEarly.size(); ++i)
    {
        if (!done->readPerProperty(static_cast<DiscoveredService>(i)))
        {
            // Read from the service itself: the mapper's catching up with
            // it changes nothing.
            watch.readEarly[i] = false;
        }
    }
    if (!succeeded)
    {
        return;
    }
    const Discovery& discovery = done->discovery();
    const std::string behind = mapperBehind(*done, ran.announced);
    if (!behind.empty())
    {
        if (retryLater(watch, ran))
        {
            return;
        }
        reportMapperBehind(behind);
        followUp(watch, ran);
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
    report(watch, changes, static_cast<uint8_t>(records.size()));
}

// The connection that held the matches was freed, and they with it.
void matchesFreed(void* context)
{
    WatchState& watch = *static_cast<WatchState*>(context);
    watch.matches.clear();
}

int addMatches(WatchState& watch, sd_bus* conn)
{
    if (conn == nullptr)
    {
        return -ENOTCONN;
    }
    std::vector<sd_bus_slot*> fresh;
    if (const int r = addChangeMatches(conn, watch.signals, fresh, onChange,
                                       matchesFreed, &watch);
        r < 0)
    {
        return r;
    }
    dropChangeMatches(watch.matches);
    watch.matches = std::move(fresh);
    return 0;
}

// A service that came back, and that re-discoveries read through the
// mapper: the mapper lists its objects only once it has read them.
bool awaitingMapper(const WatchState& watch)
{
    const auto& awaiting = watch.burst.announced.awaitingMapper;
    for (size_t i = 0; i < awaiting.size(); ++i)
    {
        if (awaiting[i] && watch.perProperty[i])
        {
            return true;
        }
    }
    return false;
}

} // namespace

void rememberRegistration(WatchState& watch, uint16_t vendorId,
                          const std::vector<ControllerRecord>& records)
{
    watch.vendorChosen = true;
    watch.vendorId = vendorId;
    watch.table = records;
}

void rememberTable(WatchState& watch, uint16_t vendorId,
                   const std::vector<ControllerRecord>& records)
{
    if (watch.vendorChosen && vendorId != watch.vendorId)
    {
        return;
    }
    watch.vendorId = vendorId;
    watch.table = records;
}

int startWatch(WatchState& watch, sd_bus* conn, uint32_t settleMs,
               ControllersChangedCallback changed, void* context)
{
    // Matches that already route the signals stay; a replaced connection
    // (the host's own doing) gets new ones.
    if (!watch.active || watch.matches.empty() ||
        sd_bus_slot_get_bus(watch.matches.front()) != conn)
    {
        if (const int r = addMatches(watch, conn); r < 0)
        {
            return r;
        }
    }
    watch.active = true;
    watch.settleUs =
        uint64_t{settleMs != 0 ? settleMs : defaultWatchSettleMs} * 1000u;
    watch.changed = changed;
    watch.context = context;
    return 0;
}

void stopWatch(WatchState& watch)
{
    watch.active = false;
    watch.changed = nullptr;
    watch.context = nullptr;
    watch.run.reset();
    watch.runBurst = {};
    watch.burst = {};
    watch.readEarly = {};
    dropChangeMatches(watch.matches);
}

void watchConnectionReplacing(WatchState& watch)
{
    // The new connection's services are asked for their objects afresh.
    watch.perProperty = {};
    watch.run.reset();
    watch.runBurst = {};
    watch.burst = {};
    watch.readEarly = {};
    dropChangeMatches(watch.matches);
}

void watchConnectionReplaced(WatchState& watch, sd_bus* conn)
{
    if (watch.active)
    {
        // Without matches the watch stays quiet until mpci_watch is called
        // again; the registration itself goes on.
        static_cast<void>(addMatches(watch, conn));
    }
}

uint64_t watchDeadline(const WatchState& watch)
{
    if (!watch.active || watch.run || watch.burst.first == 0)
    {
        return never;
    }
    if (watch.burst.notBefore != 0)
    {
        return watch.burst.notBefore;
    }
    const uint64_t bound = watch.burst.first + boundFactor * watch.settleUs;
    if (awaitingMapper(watch))
    {
        // A service came back: the mapper lists its objects only once it
        // has read them, which it says with IntrospectionComplete.
        return bound;
    }
    return std::min(watch.burst.last + watch.settleUs, bound);
}

bool watchDue(const WatchState& watch)
{
    const uint64_t deadline = watchDeadline(watch);
    return deadline != never && deadline <= nowUs();
}

bool advanceWatch(WatchState& watch, const BusHolder& bus)
{
    if (!watchDue(watch))
    {
        return false;
    }
    watch.runBurst = std::move(watch.burst);
    watch.burst = {};
    for (size_t i = 0; i < watch.readEarly.size(); ++i)
    {
        // Its bound passed before the mapper said it had read the service.
        // Whether the run reads the service through the mapper is known
        // only once its GetManagedObjects answered: see onRunFinished.
        watch.readEarly[i] = watch.readEarly[i] ||
                             watch.runBurst.announced.awaitingMapper[i];
    }
    watch.run = std::make_unique<WatchRediscovery>(
        bus, watch.vendorId, watch.perProperty, onRunFinished, &watch);
    // May finish at once (nothing could be sent); then the run is gone.
    watch.run->start();
    return true;
}

bool watchCallsInFlight(const WatchState& watch)
{
    return watch.run && watch.run->pending();
}

} // namespace mpci
