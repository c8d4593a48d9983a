// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <benchmark/benchmark.h>
#include <systemd/sd-bus.h>

#include <string>

namespace mpci::bench
{

// What the asynchronous benchmarks need from the rig.
struct AsyncRig
{
    // Makes the echoing endpoint (EID 8, no delay) answer.
    void (*serveEcho)();
    // Makes the round board (roundBoard()) answer.
    void (*serveRound)();
    // Marks the run failed with `why`.
    void (*fail)(benchmark::State& state, const std::string& why);
    // A raw sd-bus connection of the benchmarks' own to the same bus.
    sd_bus* (*raw)();
};

// round/*: one request to each of five controllers answering after 10 ms,
// asynchronously and in a blocking loop, and one single blocking send for
// the latency of one. throughput/*: 16-byte echoes with 1, 8, 64 or 1000
// sends in flight, the same asynchronous calls in raw sd-bus (at most 64:
// dbus-daemon refuses more than 128 waiting on one connection), the
// blocking path's one at a time, and throughput/paired/N: the library's
// and raw sd-bus's asynchronous calls in turns in one loop, with their
// ratio.
void registerAsyncBenchmarks(const AsyncRig& rig);

} // namespace mpci::bench
