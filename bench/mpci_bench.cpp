// SPDX-License-Identifier: Apache-2.0
// The library's cost on top of the D-Bus round trips it cannot avoid: each
// library figure is measured beside the same calls made with raw sd-bus, on
// the same bus and against the same simulator, in one run.
//
//   mpci_bench [--bus=dbus-daemon|dbus-broker] [benchmark options]
//
// Exits 1 when a call fails or answers wrongly, 77 when the chosen bus
// program is not installed.
#include "mpci.h"

#include "alloc_counter.hpp"
#include "async_bench.hpp"
#include "bench_main.hpp"
#include "boards.hpp"
#include "private_bus.hpp"
#include "raw_calls.hpp"
#include "simulator.hpp"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mpci::bench
{

namespace
{

constexpr std::array<int, 4> payloadSizes = {16, 1024, 16384, 65535};
constexpr std::array<int, 3> boardSizes = {5, 50, 500};

// Whether any benchmark saw a wrong answer: the run then fails.
bool anyFailure = false;

void fail(benchmark::State& state, const std::string& why)
{
    anyFailure = true;
    state.SkipWithError(why.c_str());
}

// The bus, one simulator per board, taking turns at owning the service
// names, the library's connection and two raw ones of the benchmarks' own
// (the second is the control: raw sd-bus against raw sd-bus).
class Rig
{
  public:
    explicit Rig(test::BusKind kind)
    {
        bus = startSystemBus(kind);
        const std::string& address = bus->address();

        test::SimOptions options;
        options.callLog = false;
        options.busAddress = address;
        std::vector<nlohmann::json> boards = {sendBoard()};
        for (int size : boardSizes)
        {
            boards.push_back(discoveryBoard(size));
        }
        boards.push_back(roundBoard());
        // Each gives its names up before the next one starts. Their mappers
        // follow at once: a simulator that takes its names back is listed
        // without the lag a returning service has.
        for (auto& board : boards)
        {
            board["mapper"]["lagMs"] = 0;
            sims.push_back(std::make_unique<test::Simulator>(board, options));
            sims.back()->release();
        }
        serve(0);

        static int found = 0;
        found = 0;
        const int status = mpci_register(
            vendor, 0,
            [](std::uint8_t count, EidEntry*) {
            found = count;
            return 0;
            },
            nullptr);
        if (status != MPCI_OK || found != 1 || eidList[0].eid != echoEid)
        {
            throw std::runtime_error("mpci_register did not find the "
                                     "controller at EID 8");
        }
        for (sd_bus** conn : {&rawBus, &controlBus})
        {
            const int r = sd_bus_open_system(conn);
            if (r < 0)
            {
                throw std::runtime_error(
                    std::string("sd_bus_open_system: ") + std::strerror(-r));
            }
        }
    }

    ~Rig()
    {
        sd_bus_flush_close_unref(controlBus);
        sd_bus_flush_close_unref(rawBus);
        ::bus.reset();
    }

    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    sd_bus* raw() const
    {
        return rawBus;
    }

    sd_bus* control() const
    {
        return controlBus;
    }

    // Makes simulator `index` (0: the round trips' board, then one per
    // board size, then the round board) the one that answers. Not timed: called
    // before a benchmark's loop.
    void serve(std::size_t index)
    {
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

  private:
    std::unique_ptr<test::PrivateBus> bus;
    std::vector<std::unique_ptr<test::Simulator>> sims;
    std::size_t serving = static_cast<std::size_t>(-1);
    sd_bus* rawBus = nullptr;
    sd_bus* controlBus = nullptr;
};

Rig* rig = nullptr;

// Heap requests per iteration between `before` and now.
void countAllocations(benchmark::State& state, const AllocCount& before)
{
    const AllocCount after = allocCount();
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(after.calls - before.calls),
                           benchmark::Counter::kAvgIterations);
    state.counters["alloc_bytes"] =
        benchmark::Counter(static_cast<double>(after.bytes - before.bytes),
                           benchmark::Counter::kAvgIterations);
}

std::vector<std::uint8_t> requestOf(std::size_t size)
{
    std::vector<std::uint8_t> request(size);
    for (std::size_t i = 0; i < size; ++i)
    {
        request[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    return request;
}

bool echoed(const std::vector<std::uint8_t>& request,
            const std::vector<std::uint8_t>& response, std::size_t length)
{
    return length == request.size() &&
           std::equal(request.begin(), request.end(), response.begin());
}

// One exchange through mpci_send_msg; false when it fails.
bool libraryRoundTrip(const std::vector<std::uint8_t>& request,
                      std::vector<std::uint8_t>& response, std::size_t& length)
{
    auto len = static_cast<std::uint32_t>(response.size());
    const int status = mpci_send_msg(echoEid, request.data(),
                                     static_cast<std::uint32_t>(request.size()),
                                     response.data(), &len, 1);
    length = len;
    return status == MPCI_OK;
}

bool exchangeRoundTrip(const std::vector<std::uint8_t>& request,
                       std::vector<std::uint8_t>& response, std::size_t& length)
{
    VTQPCIeCmd cmd{};
    cmd.eid = echoEid;
    cmd.reqLen = static_cast<std::uint16_t>(request.size());
    cmd.reqData = request.data();
    cmd.respLen = static_cast<std::uint16_t>(response.size());
    cmd.respData = response.data();
    cmd.methodParam = MPCI_RESPONSE_TIMEOUT_MS;
    const int status = VTQ_sendPCIeCmd(&cmd);
    length = cmd.respLen;
    return status == 0;
}

bool rawRoundTrip(const std::vector<std::uint8_t>& request,
                  std::vector<std::uint8_t>& response, std::size_t& length)
{
    const int r = rawExchange(rig->raw(), echoEid, request.data(),
                              request.size(), response.data(), response.size());
    length = r < 0 ? 0 : static_cast<std::size_t>(r);
    return r >= 0;
}

// mpci_exchange with the send's wait and one attempt.
bool typedRoundTrip(const std::vector<std::uint8_t>& request,
                    std::vector<std::uint8_t>& response, std::size_t& length)
{
    MpciExchange x{};
    x.size = sizeof(MpciExchange);
    x.eid = echoEid;
    x.request = request.data();
    x.requestLen = static_cast<std::uint32_t>(request.size());
    x.capacity = static_cast<std::uint32_t>(response.size());
    x.attempts = 1;
    std::uint32_t len = 0;
    const int result = mpci_exchange(&x, response.data(), &len);
    length = len;
    return result == 0;
}

// The same on the second raw connection.
bool controlRoundTrip(const std::vector<std::uint8_t>& request,
                      std::vector<std::uint8_t>& response, std::size_t& length)
{
    const int r = rawExchange(rig->control(), echoEid, request.data(),
                              request.size(), response.data(), response.size());
    length = r < 0 ? 0 : static_cast<std::size_t>(r);
    return r >= 0;
}

using RoundTrip = bool (*)(const std::vector<std::uint8_t>&,
                           std::vector<std::uint8_t>&, std::size_t&);

template <RoundTrip roundTrip>
void roundTrips(benchmark::State& state)
{
    rig->serve(0);
    const auto request = requestOf(static_cast<std::size_t>(state.range(0)));
    std::vector<std::uint8_t> response(MPCI_MAX_PAYLOAD);
    std::size_t length = 0;
    if (!roundTrip(request, response, length) ||
        !echoed(request, response, length))
    {
        fail(state, "the echo did not come back");
        return;
    }
    const AllocCount before = allocCount();
    for (auto _ : state)
    {
        if (!roundTrip(request, response, length))
        {
            fail(state, "a round trip failed");
            break;
        }
    }
    countAllocations(state, before);
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The call under test and the raw one in turns within one loop, each timed
// on its own: both meet the same load on a busy machine, which separate
// benchmarks, even interleaved, see only in slices of a repetition. The
// counters are the mean of each side (us) and their ratio.
template <RoundTrip subjectCall>
void pairedRoundTrips(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    rig->serve(0);
    const auto request = requestOf(static_cast<std::size_t>(state.range(0)));
    std::vector<std::uint8_t> response(MPCI_MAX_PAYLOAD);
    std::size_t length = 0;
    for (RoundTrip call : {subjectCall, &rawRoundTrip})
    {
        if (!call(request, response, length) ||
            !echoed(request, response, length))
        {
            fail(state, "the echo did not come back");
            return;
        }
    }
    Clock::duration subjectTime{};
    Clock::duration rawTime{};
    bool subjectFirst = true;
    for (auto _ : state)
    {
        // Each goes first every other time, so that neither always finds
        // the caches as the other left them.
        RoundTrip calls[] = {subjectCall, &rawRoundTrip};
        Clock::duration* times[] = {&subjectTime, &rawTime};
        if (!subjectFirst)
        {
            std::swap(calls[0], calls[1]);
            std::swap(times[0], times[1]);
        }
        subjectFirst = !subjectFirst;
        const auto start = Clock::now();
        const bool ok = calls[0](request, response, length);
        const auto middle = Clock::now();
        if (!ok || !calls[1](request, response, length))
        {
            fail(state, "a round trip failed");
            break;
        }
        *times[0] += middle - start;
        *times[1] += Clock::now() - middle;
    }
    const auto us = [&state](Clock::duration total) {
        return std::chrono::duration<double, std::micro>(total).count() /
               static_cast<double>(std::max<std::int64_t>(
                   1, static_cast<std::int64_t>(state.iterations())));
    };
    state.counters["subject_us"] = us(subjectTime);
    state.counters["raw_us"] = us(rawTime);
    state.counters["ratio"] =
        rawTime.count() > 0
            ? static_cast<double>(subjectTime.count()) /
                  static_cast<double>(rawTime.count())
            : 0.0;
}

std::size_t boardIndex(int size)
{
    const auto* at = std::find(boardSizes.begin(), boardSizes.end(), size);
    return 1 + static_cast<std::size_t>(at - boardSizes.begin());
}

std::string tableOf(const EidEntry* table, int count)
{
    return std::string(reinterpret_cast<const char*>(table),
                       sizeof(EidEntry) * static_cast<std::size_t>(count));
}

// Both sides must find the same five records before either is timed.
bool sameDiscovery(benchmark::State& state)
{
    std::memset(static_cast<void*>(eidList), 0, sizeof(eidList));
    const int count = prepareEidList(vendor);
    EidEntry table[MPCI_EID_TABLE_SIZE] = {};
    const int rawCount = rawDiscover(rig->raw(), vendor, table);
    if (count != tableSize || rawCount != count ||
        tableOf(eidList, count) != tableOf(table, count))
    {
        fail(state, "discovery found " + std::to_string(count) +
                        " records, raw sd-bus " + std::to_string(rawCount) +
                        ", or different ones");
        return false;
    }
    return true;
}

void objectCount(benchmark::State& state)
{
    // Endpoints and inventory devices: the per-object figure divides by it.
    state.counters["objects"] = static_cast<double>(2 * state.range(0));
}

void libraryDiscovery(benchmark::State& state)
{
    rig->serve(boardIndex(static_cast<int>(state.range(0))));
    if (!sameDiscovery(state))
    {
        return;
    }
    const AllocCount before = allocCount();
    for (auto _ : state)
    {
        if (prepareEidList(vendor) != tableSize)
        {
            fail(state, "prepareEidList found another count");
            break;
        }
    }
    countAllocations(state, before);
    objectCount(state);
}

void rawDiscovery(benchmark::State& state)
{
    rig->serve(boardIndex(static_cast<int>(state.range(0))));
    if (!sameDiscovery(state))
    {
        return;
    }
    EidEntry table[MPCI_EID_TABLE_SIZE] = {};
    const AllocCount before = allocCount();
    for (auto _ : state)
    {
        if (rawDiscover(rig->raw(), vendor, table) != tableSize)
        {
            fail(state, "raw discovery found another count");
            break;
        }
    }
    countAllocations(state, before);
    objectCount(state);
}

void registerBenchmarks()
{
    registerAsyncBenchmarks({
        [] { rig->serve(0); },
        [] { rig->serve(1 + boardSizes.size()); },
        &fail,
        [] { return rig->raw(); },
    });
    const std::pair<const char*, void (*)(benchmark::State&)> exchanges[] = {
        {"send/library", &roundTrips<libraryRoundTrip>},
        {"exchange/library", &roundTrips<exchangeRoundTrip>},
        {"send/raw", &roundTrips<rawRoundTrip>},
        {"send/paired", &pairedRoundTrips<libraryRoundTrip>},
        {"exchange/paired", &pairedRoundTrips<exchangeRoundTrip>},
        {"typed/library", &roundTrips<typedRoundTrip>},
        {"typed/paired", &pairedRoundTrips<typedRoundTrip>},
        // What a ratio is when nothing differs but the connection.
        {"control/paired", &pairedRoundTrips<controlRoundTrip>},
    };
    for (const auto& [name, fn] : exchanges)
    {
        auto* b = benchmark::RegisterBenchmark(name, fn);
        for (int size : payloadSizes)
        {
            b->Arg(size);
        }
        b->UseRealTime()->Unit(benchmark::kMicrosecond);
    }
    const std::pair<const char*, void (*)(benchmark::State&)> discoveries[] = {
        {"discovery/library", &libraryDiscovery},
        {"discovery/raw", &rawDiscovery},
    };
    for (const auto& [name, fn] : discoveries)
    {
        auto* b = benchmark::RegisterBenchmark(name, fn);
        for (int size : boardSizes)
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
    return benchMain(BenchProgram<Rig>{.name = "mpci_bench",
                                       .registerBenchmarks = registerBenchmarks,
                                       .rig = rig,
                                       .anyFailure = anyFailure},
                     argc, argv);
}
