// SPDX-License-Identifier: Apache-2.0
// The controller watch on a private bus with mpci-sim changing the board
// at run time through its control interface:
//
//   watch/report    a controller moved to another EID, from the last
//                   change to the callback: the settle time plus the
//                   asynchronous re-discovery (rediscovery_ms).
//   watch/storm     10^4 change signals within one second: how many
//                   re-discoveries they cost and this process's CPU time.
//   watch/soak      resident memory over host-reset cycles (remove every
//                   endpoint, add them back with other EIDs): its growth.
//
//   watch_bench [--bus=dbus-daemon|dbus-broker] [--soak-cycles=N]
//               [benchmark options]
//
// Exits 1 when a report is missing or wrong, 77 when the chosen bus
// program is not installed.
#include "mpci.h"

#include "bench_main.hpp"
#include "board.hpp"
#include "broker_bus.hpp"
#include "private_bus.hpp"
#include "simulator.hpp"

#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace mpci::bench
{

namespace
{

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t vendor = 0x1000;
// The settle times: short, so that the figures show the library's share.
constexpr std::uint32_t reportSettleMs = 20;
constexpr std::uint32_t stormSettleMs = 200;
constexpr std::uint32_t soakSettleMs = 10;
constexpr int stormSignals = 10000;

bool anyFailure = false;
long soakCycles = 1000;

void fail(benchmark::State& state, const std::string& why)
{
    anyFailure = true;
    state.SkipWithError(why.c_str());
}

// Two controllers at EIDs 8 and 9 and a third endpoint of another vendor,
// whose VendorID the storm flips.
json baseBoard()
{
    test::Board board;
    board.endpoint(8, vendor, 3, 0, 0)
        .device("pcie_card1", vendor, 0x10e2, 3, 0)
        .endpoint(9, vendor, 4, 0, 0)
        .device("pcie_card2", vendor, 0x00e6, 4, 0)
        .endpoint(30, 0x8086, 5, 0, 0);
    return board.fixture;
}

// Endpoint `eid` of the base board, as the simulator's AddObject takes it,
// at the path of EID `at`.
json endpointObject(int eid, int at)
{
    const json board = baseBoard();
    for (json object : board["objects"])
    {
        if (object["path"] == test::endpointPath(eid))
        {
            object["path"] = test::endpointPath(at);
            return object;
        }
    }
    throw std::logic_error("no endpoint " + std::to_string(eid));
}

json removal(int eid)
{
    return {{"service", test::mctpService}, {"path", test::endpointPath(eid)}};
}

// A host reset: both controllers' endpoints go, and come back 5 ms later at
// the same PCIe places with the EIDs `to`.
json resetTimeline(std::pair<int, int> from, std::pair<int, int> to)
{
    return {{"start", "call"},
            {"events",
             {{{"atMs", 0}, {"removeObject", removal(from.first)}},
              {{"atMs", 0}, {"removeObject", removal(from.second)}},
              {{"atMs", 5}, {"addObject", endpointObject(8, to.first)}},
              {{"atMs", 5}, {"addObject", endpointObject(9, to.second)}}}}};
}

// The base board with its timelines: the host reset both ways, and the
// storm.
json watchBoard()
{
    json fixture = baseBoard();
    fixture["timelines"]["reset_there"] = resetTimeline({8, 9}, {20, 21});
    fixture["timelines"]["reset_back"] = resetTimeline({20, 21}, {8, 9});
    json storm = json::array();
    for (int i = 0; i < stormSignals; ++i)
    {
        const json change = {
            {"service", test::mctpService},
            {"path", test::endpointPath(30)},
            {"interface", test::vendorDefinedInterface},
            {"property", "VendorID"},
            {"value", test::text(i % 2 == 0 ? "0x8087" : "0x8086")}};
        // Ten a millisecond; an even count ends where it began.
        storm.push_back({{"atMs", i / 10}, {"setProperty", change}});
    }
    fixture["timelines"]["storm"] = {{"start", "call"},
                                     {"events", std::move(storm)}};
    return fixture;
}

class Rig
{
  public:
    explicit Rig(test::BusKind kind)
    {
        bus = startSystemBus(kind);
        const std::string& address = bus->address();

        test::SimOptions options;
        options.busAddress = address;
        sim = std::make_unique<test::Simulator>(watchBoard(), options);
        if (mpci_register(vendor, 0, nullptr, nullptr) != MPCI_OK)
        {
            throw std::runtime_error("mpci_register found no controller");
        }
        const int r = sd_bus_open_system(&control);
        if (r < 0)
        {
            throw std::runtime_error(
                std::string("sd_bus_open_system: ") + std::strerror(-r));
        }
    }

    ~Rig()
    {
        mpci_unwatch();
        sd_bus_flush_close_unref(control);
        ::bus.reset();
    }

    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // A call of mpci-sim's control interface; false when it failed, with
    // the error in lastError.
    template <typename... Args>
    bool call(const char* member, const char* types, Args... args)
    {
        sd_bus_error error{};
        const int r = sd_bus_call_method(
            control, "org.mpci.Sim", "/org/mpci/Sim", "org.mpci.Sim.Control",
            member, &error, nullptr, types, args...);
        lastError = std::string(member) + ": " +
                    (error.message != nullptr ? error.message : "");
        sd_bus_error_free(&error);
        return r >= 0;
    }

    std::string lastError;

    test::Simulator& simulator()
    {
        return *sim;
    }

  private:
    std::unique_ptr<test::PrivateBus> bus;
    std::unique_ptr<test::Simulator> sim;
    sd_bus* control = nullptr;
};

Rig* rig = nullptr;

struct Reports
{
    std::uint64_t callbacks = 0;
    std::uint64_t changes = 0;
    Clock::time_point last;
};

void onChanged(void* context, const MpciControllerChange* /*changes*/,
               std::uint32_t changeCount, std::uint8_t /*count*/,
               EidEntry* /*table*/)
{
    auto& reports = *static_cast<Reports*>(context);
    reports.last = Clock::now();
    ++reports.callbacks;
    reports.changes += changeCount;
}

// Processes the library's connection from a plain poll loop, as a host
// without sd-event does, until `done` holds or `limit` passes.
template <typename Done>
bool processUntil(Done done, std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    while (!done())
    {
        if (Clock::now() > end)
        {
            return false;
        }
        const int r = mpci_process();
        if (r < 0)
        {
            return false;
        }
        if (r > 0)
        {
            continue;
        }
        pollfd p{mpci_get_fd(), static_cast<short>(mpci_get_events()), 0};
        ::poll(&p, 1, 10);
    }
    return true;
}

// Re-discoveries since the call log was cleared: each asks the mapper for
// the endpoints once.
long rediscoveries()
{
    long count = 0;
    for (const json& call : rig->simulator().calls())
    {
        if (call["member"] == "GetSubTreePaths" &&
            call["args"][0] == test::endpointSubtree)
        {
            ++count;
        }
    }
    return count;
}

double cpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1000.0 +
               static_cast<double>(t.tv_usec) / 1000.0;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

long residentKiB()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void report(benchmark::State& state)
{
    Reports reports;
    if (mpci_watch(reportSettleMs, onChanged, &reports) != 0)
    {
        fail(state, "mpci_watch failed");
        return;
    }
    // Where EID 8's controller is now: the board outlives each run of this
    // function.
    static bool there = false;
    double rediscoveryMs = 0;
    for (auto _ : state)
    {
        // EID 8 moves to 20 and back, one way per iteration.
        const std::string from = test::endpointPath(there ? 20 : 8);
        const json object = endpointObject(8, there ? 8 : 20);
        const std::uint64_t before = reports.callbacks;
        if (!rig->call("RemoveObject", "so", test::mctpService, from.c_str()) ||
            !rig->call("AddObject", "s", object.dump().c_str()))
        {
            fail(state, "the simulator refused a change: " + rig->lastError);
            return;
        }
        const auto lastChange = Clock::now();
        if (!processUntil([&] { return reports.callbacks > before; },
                          std::chrono::seconds(10)))
        {
            fail(state, "no report within 10 s");
            return;
        }
        const std::chrono::duration<double> took = reports.last - lastChange;
        state.SetIterationTime(took.count());
        rediscoveryMs += took.count() * 1000.0 - reportSettleMs;
        there = !there;
    }
    mpci_unwatch();
    state.counters["settle_ms"] = reportSettleMs;
    state.counters["rediscovery_ms"] =
        benchmark::Counter(rediscoveryMs, benchmark::Counter::kAvgIterations);
}

void storm(benchmark::State& state)
{
    Reports reports;
    if (mpci_watch(stormSettleMs, onChanged, &reports) != 0)
    {
        fail(state, "mpci_watch failed");
        return;
    }
    double cpu = 0;
    long runs = 0;
    for (auto _ : state)
    {
        rig->simulator().clearCalls();
        const double cpuBefore = cpuMs();
        if (!rig->call("StartTimeline", "s", "storm"))
        {
            fail(state, "the storm did not start");
            return;
        }
        // The storm lasts a second; its last re-discovery starts a settle
        // time after it and must be over well before this.
        processUntil([] { return false; },
                     std::chrono::milliseconds(1000 + 10 * stormSettleMs));
        cpu += cpuMs() - cpuBefore;
        runs += rediscoveries();
    }
    mpci_unwatch();
    state.counters["rediscoveries"] = benchmark::Counter(
        static_cast<double>(runs), benchmark::Counter::kAvgIterations);
    state.counters["cpu_ms"] =
        benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
    state.counters["signals"] = stormSignals;
    if (reports.callbacks != 0)
    {
        fail(state, "the storm ended where it began, yet was reported");
    }
}

void soak(benchmark::State& state)
{
    Reports reports;
    if (mpci_watch(soakSettleMs, onChanged, &reports) != 0)
    {
        fail(state, "mpci_watch failed");
        return;
    }
    const auto cycle = [&](bool there) {
        const std::uint64_t before = reports.callbacks;
        return rig->call("StartTimeline", "s",
                         there ? "reset_there" : "reset_back") &&
               processUntil([&] { return reports.callbacks > before; },
                            std::chrono::seconds(10));
    };
    long startKiB = 0;
    long endKiB = 0;
    for (auto _ : state)
    {
        // A tenth of the cycles first, for the allocator to reach its
        // working size.
        const long warmUp = soakCycles / 10;
        for (long i = 0; i < soakCycles + warmUp; ++i)
        {
            if (i == warmUp)
            {
                startKiB = residentKiB();
            }
            if (!cycle(i % 2 == 0))
            {
                fail(state, "a host reset was not reported");
                return;
            }
        }
        endKiB = residentKiB();
    }
    mpci_unwatch();
    state.counters["cycles"] = static_cast<double>(soakCycles);
    state.counters["rss_kib"] = static_cast<double>(endKiB);
    state.counters["rss_growth_kib"] = static_cast<double>(endKiB - startKiB);
}

void registerBenchmarks()
{
    benchmark::RegisterBenchmark("watch/report", &report)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("watch/storm", &storm)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("watch/soak", &soak)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

// --soak-cycles=N, N >= 1: the host resets of watch/soak.
int takeSoakCycles(std::string_view arg)
{
    constexpr std::string_view option = "--soak-cycles=";
    if (!arg.starts_with(option))
    {
        return 0;
    }
    // The argument is one of argv's, so it ends in a NUL.
    soakCycles = std::strtol(arg.data() + option.size(), nullptr, 10);
    if (soakCycles < 1)
    {
        std::fprintf(stderr, "watch_bench: --soak-cycles=N, N >= 1\n");
        return -1;
    }
    return 1;
}

} // namespace

} // namespace mpci::bench

int main(int argc, char** argv)
{
    using namespace mpci::bench;
    return benchMain(BenchProgram<Rig>{.name = "watch_bench",
                                       .registerBenchmarks = registerBenchmarks,
                                       .rig = rig,
                                       .anyFailure = anyFailure,
                                       .takeOption = takeSoakCycles},
                     argc, argv);
}
