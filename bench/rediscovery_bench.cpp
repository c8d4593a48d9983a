// SPDX-License-Identifier: Apache-2.0
// The watch's re-discovery against its floor, on a private bus with
// mpci-sim serving boards of 5 to 2000 endpoints of the vendor and as many
// inventory devices:
//
//   rediscovery/library/N  one re-discovery as the watch makes it (both
//                          GetManagedObjects at once, the table from their
//                          answers), with its D-Bus call count (calls)
//   rediscovery/raw/N      the same two calls with raw sd-bus, both in
//                          flight at once, each reply read through: the
//                          bound
//   rediscovery/paired/N   both alternately in one loop: library time over
//                          raw time (ratio)
//   rediscovery/per-property/N  the re-discovery of a daemon without an
//                          object manager: the registration's calls
//                          through the mapper and Get, for comparison
//
//   rediscovery_bench [--bus=dbus-daemon|dbus-broker] [benchmark options]
//
// Exits 1 when a re-discovery finds another table than a registration's,
// 77 when the chosen bus program is not installed.
#include "mpci.h"

#include "bench_main.hpp"
#include "boards.hpp"
#include "discovery/watch_rediscovery.hpp"
#include "library_lock.hpp"
#include "simulator.hpp"

#include <benchmark/benchmark.h>
#include <systemd/sd-bus.h>

#include <sdbusplus/bus.hpp>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace mpci::bench
{
namespace
{

using Clock = std::chrono::steady_clock;

constexpr std::array<int, 4> sizes = {5, 50, 500, 2000};

bool anyFailure = false;

void fail(benchmark::State& state, const std::string& why)
{
    anyFailure = true;
    state.SkipWithError(why.c_str());
}

// The bus, one simulator per board size taking turns at the names, and a
// connection for the library's runner and one for the raw calls.
class Rig
{
  public:
    explicit Rig(test::BusKind kind)
    {
        bus = startSystemBus(kind);
        test::SimOptions options;
        options.busAddress = bus->address();
        for (int size : sizes)
        {
            // The mapper follows a simulator that takes its names back at
            // once, for the per-property runs.
            nlohmann::json board = discoveryBoard(size);
            board["mapper"]["lagMs"] = 0;
            sims.push_back(std::make_unique<test::Simulator>(board, options));
            sims.back()->release();
        }
        for (sd_bus** conn : {&libraryConn, &rawConn})
        {
            if (const int r = sd_bus_open_system(conn); r < 0)
            {
                throw std::runtime_error(
                    std::string("sd_bus_open_system: ") + std::strerror(-r));
            }
        }
        holder = std::make_unique<sdbusplus::bus_t>(sd_bus_ref(libraryConn),
                                                    std::false_type{});
    }

    ~Rig()
    {
        holder.reset();
        sd_bus_flush_close_unref(libraryConn);
        sd_bus_flush_close_unref(rawConn);
    }

    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    void serve(int size)
    {
        size_t index = 0;
        while (sizes[index] != size)
        {
            ++index;
        }
        if (serving == index)
        {
            return;
        }
        if (serving < sims.size())
        {
            sims[serving]->release();
        }
        sims[index]->retake();
        serving = index;
    }

    test::Simulator& sim()
    {
        return *sims[serving];
    }

    std::unique_ptr<test::PrivateBus> bus;
    std::vector<std::unique_ptr<test::Simulator>> sims;
    size_t serving = static_cast<size_t>(-1);
    sd_bus* libraryConn = nullptr;
    sd_bus* rawConn = nullptr;
    BusHolder holder;
};

Rig* rig = nullptr;

void processUntil(sd_bus* conn, const bool& done)
{
    while (!done)
    {
        if (sd_bus_process(conn, nullptr) == 0)
        {
            sd_bus_wait(conn, UINT64_MAX);
        }
    }
}

// One re-discovery as the watch makes it; its records, or nothing when it
// failed.
std::optional<std::vector<ControllerRecord>> libraryRediscovery(
    bool readPerProperty = false)
{
    struct Ended
    {
        bool done = false;
        std::optional<std::vector<ControllerRecord>> records;
    } ended;
    PerPropertyServices perProperty{readPerProperty, readPerProperty};
    std::optional<WatchRediscovery> run;
    {
        const auto lock = lockLibrary();
        run.emplace(
            rig->holder, vendor, perProperty,
            [](void* context, WatchRediscovery& r, bool ok) {
            auto& e = *static_cast<Ended*>(context);
            if (ok)
            {
                e.records = r.discovery().records();
            }
            e.done = true;
            },
            &ended);
        run->start();
    }
    processUntil(rig->libraryConn, ended.done);
    return ended.records;
}

// The bound: both GetManagedObjects at once, each reply read to its end.
bool rawRediscovery()
{
    struct Pending
    {
        int left = 2;
        bool failed = false;
        bool done = false;
    } pending;
    const auto onReply = [](sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto& p = *static_cast<Pending*>(userdata);
        if (sd_bus_message_is_method_error(m, nullptr) ||
            sd_bus_message_skip(m, "a{oa{sa{sv}}}") < 0)
        {
            p.failed = true;
        }
        p.done = --p.left == 0;
        return 0;
    };
    const char* managers[2][2] = {
        {"xyz.openbmc_project.MCTP_PCIe", "/xyz/openbmc_project/mctp"},
        {"xyz.openbmc_project.Smbios.MDR_V2",
         "/xyz/openbmc_project/inventory"}};
    for (const auto& manager : managers)
    {
        if (sd_bus_call_method_async(
                rig->rawConn, nullptr, manager[0], manager[1],
                "org.freedesktop.DBus.ObjectManager", "GetManagedObjects",
                onReply, &pending, nullptr) < 0)
        {
            return false;
        }
    }
    processUntil(rig->rawConn, pending.done);
    return !pending.failed;
}

// Before timing: the re-discovery finds the registration's five records,
// and the calls it makes.
bool check(benchmark::State& state, int size)
{
    rig->serve(size);
    rig->sim().clearCalls();
    const auto records = libraryRediscovery();
    const size_t calls = rig->sim().calls().size();
    if (!records || records->size() != tableSize || !rawRediscovery())
    {
        fail(state,
             "the re-discovery or the raw calls failed, or found " +
                 std::to_string(records ? records->size() : 0) + " records");
        return false;
    }
    state.counters["calls"] = static_cast<double>(calls);
    state.counters["endpoints"] = size;
    return true;
}

void library(benchmark::State& state)
{
    const int size = static_cast<int>(state.range(0));
    if (!check(state, size))
    {
        return;
    }
    for (auto _ : state)
    {
        if (!libraryRediscovery())
        {
            fail(state, "a re-discovery failed");
            break;
        }
    }
}

void perProperty(benchmark::State& state)
{
    const int size = static_cast<int>(state.range(0));
    if (!check(state, size))
    {
        return;
    }
    rig->sim().clearCalls();
    const auto records = libraryRediscovery(true);
    state.counters["calls"] = static_cast<double>(rig->sim().calls().size());
    if (!records || records->size() != tableSize)
    {
        fail(state, "the per-property re-discovery found another table");
        return;
    }
    for (auto _ : state)
    {
        if (!libraryRediscovery(true))
        {
            fail(state, "a re-discovery failed");
            break;
        }
    }
}

void raw(benchmark::State& state)
{
    const int size = static_cast<int>(state.range(0));
    if (!check(state, size))
    {
        return;
    }
    for (auto _ : state)
    {
        if (!rawRediscovery())
        {
            fail(state, "the raw calls failed");
            break;
        }
    }
}

// Alternately, so that both see the same load: the ratio of their times.
void paired(benchmark::State& state)
{
    const int size = static_cast<int>(state.range(0));
    if (!check(state, size))
    {
        return;
    }
    Clock::duration libraryTime{};
    Clock::duration rawTime{};
    for (auto _ : state)
    {
        const auto start = Clock::now();
        const bool ok = libraryRediscovery().has_value();
        const auto middle = Clock::now();
        const bool rawOk = rawRediscovery();
        libraryTime += middle - start;
        rawTime += Clock::now() - middle;
        if (!ok || !rawOk)
        {
            fail(state, "a re-discovery or the raw calls failed");
            break;
        }
    }
    if (rawTime.count() > 0)
    {
        state.counters["ratio"] = static_cast<double>(libraryTime.count()) /
                                  static_cast<double>(rawTime.count());
    }
}

void registerBenchmarks()
{
    const std::pair<const char*, void (*)(benchmark::State&)> runs[] = {
        {"rediscovery/library", &library},
        {"rediscovery/raw", &raw},
        {"rediscovery/paired", &paired},
        {"rediscovery/per-property", &perProperty},
    };
    for (const auto& [name, fn] : runs)
    {
        auto* b = benchmark::RegisterBenchmark(name, fn);
        for (int size : sizes)
        {
            b->Arg(size);
        }
        b->UseRealTime()->Unit(benchmark::kMillisecond);
    }
}

} // namespace
} // namespace mpci::bench

int main(int argc, char** argv)
{
    using namespace mpci::bench;
    return benchMain(BenchProgram<Rig>{.name = "rediscovery_bench",
                                       .registerBenchmarks = registerBenchmarks,
                                       .rig = rig,
                                       .anyFailure = anyFailure},
                     argc, argv);
}
