// SPDX-License-Identifier: Apache-2.0
// The asynchronous send against the blocking one: a round to five slow
// controllers, and the throughput of small echoes with several in flight.
// The library's connection is processed through the fd/process contract
// from a plain poll loop.
#include "async_bench.hpp"

#include "mpci.h"

#include "alloc_counter.hpp"
#include "boards.hpp"
#include "raw_calls.hpp"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace mpci::bench
{

namespace
{

AsyncRig rig;

struct Flight
{
    const std::vector<std::uint8_t>* request = nullptr;
    std::uint64_t completed = 0;
    std::uint64_t wrong = 0;
};

// Counts an answer and checks it is the echo of the request.
void countEcho(Flight& flight, bool ok, const void* data, std::size_t length)
{
    ++flight.completed;
    const auto& request = *flight.request;
    if (!ok || length != request.size() ||
        std::memcmp(data, request.data(), length) != 0)
    {
        ++flight.wrong;
    }
}

void onEcho(void* context, std::uint8_t /*eid*/, int status, std::uint8_t* data,
            std::uint32_t length)
{
    countEcho(*static_cast<Flight*>(context), status == MPCI_OK, data, length);
}

int onRawEcho(sd_bus_message* reply, void* userdata, sd_bus_error* /*error*/)
{
    const void* data = nullptr;
    std::size_t length = 0;
    const bool ok = !sd_bus_message_is_method_error(reply, nullptr) &&
                    sd_bus_message_read_array(reply, 'y', &data, &length) >= 0;
    countEcho(*static_cast<Flight*>(userdata), ok, data, length);
    return 0;
}

// Processes the connection, waiting on its descriptor, until `count`
// completions have come; false when the connection failed.
bool processUntil(const Flight& flight, std::uint64_t count)
{
    while (flight.completed < count)
    {
        const int r = mpci_process();
        if (r > 0)
        {
            continue;
        }
        if (r < 0)
        {
            return false;
        }
        pollfd p{mpci_get_fd(), static_cast<short>(mpci_get_events()), 0};
        ::poll(&p, 1, 1000);
    }
    return true;
}

// The same on the raw connection, with sd-bus's own loop calls.
bool processRawUntil(sd_bus* bus, const Flight& flight, std::uint64_t count)
{
    while (flight.completed < count)
    {
        const int r = sd_bus_process(bus, nullptr);
        if (r > 0)
        {
            continue;
        }
        if (r < 0 || sd_bus_wait(bus, 1000000) < 0)
        {
            return false;
        }
    }
    return true;
}

bool startRaw(std::uint8_t eid, Flight& flight)
{
    const auto& request = *flight.request;
    return rawStartExchange(rig.raw(), eid, request.data(), request.size(),
                            onRawEcho, &flight) >= 0;
}

bool start(std::uint8_t eid, Flight& flight)
{
    const auto& request = *flight.request;
    return mpci_send_msg_async(eid, request.data(),
                               static_cast<std::uint32_t>(request.size()),
                               MPCI_MAX_PAYLOAD, 1, onEcho, &flight) == MPCI_OK;
}

void onExchangeEcho(void* context, std::uint8_t /*eid*/, int result,
                    const std::uint8_t* data, std::uint32_t length,
                    std::uint32_t /*attemptsMade*/)
{
    countEcho(*static_cast<Flight*>(context), result == 0, data, length);
}

bool startExchange(std::uint8_t eid, Flight& flight)
{
    const auto& request = *flight.request;
    MpciExchange x{};
    x.size = sizeof(MpciExchange);
    x.eid = eid;
    x.request = request.data();
    x.requestLen = static_cast<std::uint32_t>(request.size());
    x.capacity = MPCI_MAX_PAYLOAD;
    x.attempts = 1;
    return mpci_exchange_async(&x, onExchangeEcho, &flight) == 0;
}

bool blockingSend(std::uint8_t eid, const std::vector<std::uint8_t>& request,
                  std::vector<std::uint8_t>& response)
{
    auto length = static_cast<std::uint32_t>(response.size());
    return mpci_send_msg(eid, request.data(),
                         static_cast<std::uint32_t>(request.size()),
                         response.data(), &length, 1) == MPCI_OK &&
           length == request.size() &&
           std::equal(request.begin(), request.end(), response.begin());
}

// Heap requests of this process per iteration (per send) since `before`.
void heapRequests(benchmark::State& state, const AllocCount& before)
{
    const AllocCount after = allocCount();
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(after.calls - before.calls),
                           benchmark::Counter::kAvgIterations);
}

// How many times one endpoint's delay an iteration took.
void delayRatio(benchmark::State& state)
{
    state.counters["x_delay"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * roundDelayMs / 1000.0,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void roundAsync(benchmark::State& state)
{
    rig.serveRound();
    const std::vector<std::uint8_t> request(16, 0x5a);
    Flight flight;
    flight.request = &request;
    for (auto _ : state)
    {
        const std::uint64_t target = flight.completed + std::size(roundEids);
        for (const std::uint8_t eid : roundEids)
        {
            if (!start(eid, flight))
            {
                rig.fail(state, "a send was refused");
                return;
            }
        }
        if (!processUntil(flight, target) || flight.wrong != 0)
        {
            rig.fail(state, "an answer did not come back");
            return;
        }
    }
    delayRatio(state);
}

void roundBlocking(benchmark::State& state)
{
    rig.serveRound();
    const std::vector<std::uint8_t> request(16, 0x5a);
    std::vector<std::uint8_t> response(64);
    for (auto _ : state)
    {
        for (const std::uint8_t eid : roundEids)
        {
            if (!blockingSend(eid, request, response))
            {
                rig.fail(state, "a send failed");
                return;
            }
        }
    }
    delayRatio(state);
}

// One endpoint's latency: the unit the rounds are measured against.
void roundOne(benchmark::State& state)
{
    rig.serveRound();
    const std::vector<std::uint8_t> request(16, 0x5a);
    std::vector<std::uint8_t> response(64);
    for (auto _ : state)
    {
        if (!blockingSend(roundEids[0], request, response))
        {
            rig.fail(state, "the send failed");
            return;
        }
    }
    delayRatio(state);
}

// Each iteration is one completed send; the window is refilled as answers
// come, so `inFlight` are always under way. `Start` sends one, `Process`
// processes the connection until a count of them has completed.
template <bool (*Start)(std::uint8_t, Flight&),
          bool (*Process)(const Flight&, std::uint64_t)>
void throughput(benchmark::State& state)
{
    rig.serveEcho();
    const auto inFlight = static_cast<std::uint64_t>(state.range(0));
    const std::vector<std::uint8_t> request(16, 0x5a);
    Flight flight;
    flight.request = &request;
    std::uint64_t started = 0;
    for (; started < inFlight; ++started)
    {
        if (!Start(echoEid, flight))
        {
            rig.fail(state, "a send was refused");
            return;
        }
    }
    const AllocCount before = allocCount();
    bool ok = true;
    for (auto _ : state)
    {
        ok = Process(flight, started - inFlight + 1) && Start(echoEid, flight);
        if (!ok)
        {
            break;
        }
        ++started;
    }
    heapRequests(state, before);
    // The last window drains untimed, so nothing is left for the next one.
    if (!Process(flight, started) || !ok || flight.wrong != 0)
    {
        rig.fail(state, "an echo did not come back");
        return;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

bool processRaw(const Flight& flight, std::uint64_t count)
{
    return processRawUntil(rig.raw(), flight, count);
}

void throughputBlocking(benchmark::State& state)
{
    rig.serveEcho();
    const std::vector<std::uint8_t> request(16, 0x5a);
    std::vector<std::uint8_t> response(64);
    const AllocCount before = allocCount();
    for (auto _ : state)
    {
        if (!blockingSend(echoEid, request, response))
        {
            rig.fail(state, "an echo did not come back");
            return;
        }
    }
    heapRequests(state, before);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// One block of `total` completed sends with `inFlight` under way: the
// window is filled, refilled as answers come while sends remain, and
// drained. False when a send was refused or an answer did not come back.
template <bool (*Start)(std::uint8_t, Flight&),
          bool (*Process)(const Flight&, std::uint64_t)>
bool block(Flight& flight, std::uint64_t inFlight, std::uint64_t total)
{
    const std::uint64_t first = flight.completed;
    std::uint64_t started = 0;
    for (; started < std::min(inFlight, total); ++started)
    {
        if (!Start(echoEid, flight))
        {
            return false;
        }
    }
    for (; started < total; ++started)
    {
        if (!Process(flight, first + started - inFlight + 1) ||
            !Start(echoEid, flight))
        {
            return false;
        }
    }
    return Process(flight, first + total) && flight.wrong == 0;
}

// The library's asynchronous send and raw sd_bus_call_async in turns in one
// loop, a block of each per iteration, each timed on its own: both meet the
// same load, as the paired round trips do. A block holds enough sends that
// filling and draining the window is a small part of it, and each side's
// window is empty while the other's runs. Counters: the mean time of one
// send on each side (us) and the library's throughput over raw's.
void throughputPaired(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    rig.serveEcho();
    const auto inFlight = static_cast<std::uint64_t>(state.range(0));
    const std::uint64_t total = std::max<std::uint64_t>(256, 8 * inFlight);
    const std::vector<std::uint8_t> request(16, 0x5a);
    Flight library;
    library.request = &request;
    Flight raw;
    raw.request = &request;
    using Block = bool (*)(Flight&, std::uint64_t, std::uint64_t);
    Block blocks[] = {&block<start, processUntil>,
                      &block<startRaw, processRaw>};
    Flight* flights[] = {&library, &raw};
    Clock::duration libraryTime{};
    Clock::duration rawTime{};
    Clock::duration* times[] = {&libraryTime, &rawTime};
    // A first block of each, untimed, warms both paths.
    for (std::size_t i = 0; i < 2; ++i)
    {
        if (!blocks[i](*flights[i], inFlight, total))
        {
            rig.fail(state, "an echo did not come back");
            return;
        }
    }
    bool libraryFirst = true;
    for (auto _ : state)
    {
        // Each goes first every other time, so that neither always finds
        // the bus and the caches as the other left them.
        const std::size_t order[] = {libraryFirst ? 0u : 1u,
                                     libraryFirst ? 1u : 0u};
        libraryFirst = !libraryFirst;
        for (const std::size_t i : order)
        {
            const auto begin = Clock::now();
            if (!blocks[i](*flights[i], inFlight, total))
            {
                rig.fail(state, "an echo did not come back");
                return;
            }
            *times[i] += Clock::now() - begin;
        }
    }
    const double sends =
        static_cast<double>(total) *
        static_cast<double>(
            std::max<benchmark::IterationCount>(1, state.iterations()));
    const auto us = [sends](Clock::duration t) {
        return std::chrono::duration<double, std::micro>(t).count() / sends;
    };
    state.counters["library_us"] = us(libraryTime);
    state.counters["raw_us"] = us(rawTime);
    state.counters["ratio"] =
        libraryTime.count() > 0
            ? static_cast<double>(rawTime.count()) /
                  static_cast<double>(libraryTime.count())
            : 0.0;
}

} // namespace

void registerAsyncBenchmarks(const AsyncRig& asyncRig)
{
    rig = asyncRig;
    for (const auto& [name, fn] : {std::pair{"round/async", &roundAsync},
                                   std::pair{"round/blocking", &roundBlocking},
                                   std::pair{"round/one", &roundOne}})
    {
        benchmark::RegisterBenchmark(name, fn)->UseRealTime()->Unit(
            benchmark::kMillisecond);
    }
    // 1000: more than the library puts on the bus at once
    // (MPCI_MAX_ASYNC_CALLS); the rest wait in its queue.
    benchmark::RegisterBenchmark("throughput/async",
                                 &throughput<start, processUntil>)
        ->Arg(1)
        ->Arg(8)
        ->Arg(64)
        ->Arg(1000)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("throughput/exchange-async",
                                 &throughput<startExchange, processUntil>)
        ->Arg(1)
        ->Arg(8)
        ->Arg(64)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("throughput/raw-async",
                                 &throughput<startRaw, processRaw>)
        ->Arg(1)
        ->Arg(8)
        ->Arg(64)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("throughput/paired", &throughputPaired)
        ->Arg(1)
        ->Arg(8)
        ->Arg(64)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("throughput/blocking", &throughputBlocking)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
}

} // namespace mpci::bench
