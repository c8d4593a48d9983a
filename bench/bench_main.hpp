// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "bench_bus.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <string_view>

namespace mpci::bench
{

// What a benchmark program's main() is made of: its name for the lines it
// prints, the function that registers its benchmarks, where they find the
// running rig, the flag they set on a wrong answer and, besides --bus,
// its own options: `takeOption` returns 1 for one it took, 0 for another
// and -1, after a line on standard error, for a wrong one.
template <typename Rig>
struct BenchProgram
{
    const char* name = nullptr;
    void (*registerBenchmarks)() = nullptr;
    Rig*& rig;
    const bool& anyFailure;
    std::function<int(std::string_view)> takeOption = nullptr;
};

// Takes the program's own options out of argv before Google Benchmark sees
// the rest, starts the rig on the chosen bus and runs the benchmarks the
// options select. Returns the exit status: 2 for a wrong option, 77 when
// the bus program is not installed, 1 when the rig failed or a benchmark
// saw a wrong answer.
template <typename Rig>
int benchMain(const BenchProgram<Rig>& program, int argc, char** argv)
{
    BenchBus bus;
    int kept = 1;
    for (int i = 1; i < argc; ++i)
    {
        int taken = takeBusOption(program.name, argv[i], bus);
        if (taken == 0 && program.takeOption)
        {
            taken = program.takeOption(argv[i]);
        }
        if (taken < 0)
        {
            return 2;
        }
        if (taken == 0)
        {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
    {
        return 2;
    }
    if (busMissing(program.name, bus))
    {
        return exitSkipped;
    }
    program.registerBenchmarks();
    benchmark::AddCustomContext("bus", bus.name);
    try
    {
        Rig built(bus.kind);
        program.rig = &built;
        benchmark::RunSpecifiedBenchmarks();
        program.rig = nullptr;
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "%s: %s\n", program.name, e.what());
        return 1;
    }
    benchmark::Shutdown();
    return program.anyFailure ? 1 : 0;
}

} // namespace mpci::bench
