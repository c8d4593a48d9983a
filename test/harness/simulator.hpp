// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "child_process.hpp"
#include "temp_dir.hpp"

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mpci::test
{

struct SimOptions
{
    // Service names to pass as --service; empty: what the fixture serves.
    std::vector<std::string> services = {};
    // Whether to pass --log (calls() needs it; benchmarks run without).
    bool callLog = true;
    // A bus address other than the test environment's.
    std::string busAddress = {};
    // The control interface's bus name, for a second simulator beside the
    // first; empty: the default.
    std::string control = {};
    std::chrono::milliseconds readyTimeout = std::chrono::seconds(10);
};

// One mpci-sim process on the test program's private bus, serving
// `fixture` (see docs/fixture-format.md). Stopped by the destructor.
class Simulator
{
  public:
    // Returns once the simulator printed "mpci-sim: ready"; throws
    // std::runtime_error, with the simulator's stderr, when it exits or
    // does not get ready within opts.readyTimeout.
    explicit Simulator(const nlohmann::json& fixture, SimOptions opts = {});
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // The calls received since the start or the last clearCalls(), one JSON
    // object each: {"service", "path", "interface", "member", "args"}.
    std::vector<nlohmann::json> calls() const;
    void clearCalls();

    // SIGTERM, then waits (at most 10 s, then SIGKILL) for the process to
    // end and, a few seconds at most, for the bus to drop its names, so
    // that a call made next finds no owner on either bus. Returns the exit
    // code (0 for a clean stop; 128 + signal if killed). Repeated calls
    // return the first result.
    int stop();

    // Waits at most `timeout` for the simulator to end by itself; its exit
    // status as stop() gives it, or nullopt if it still runs.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);

    // SIGUSR1: the simulator gives up its names; returns once it says so.
    void release();
    // SIGUSR2: it takes its names again; returns once it is ready.
    void retake();

    pid_t pid() const;
    // What the simulator wrote to its standard error so far.
    std::string errorOutput() const;
    const std::filesystem::path& fixtureFile() const;

  private:
    void signalAndWait(int signal, const std::string& line);

    TempDir dir;
    std::filesystem::path fixturePath;
    std::filesystem::path logPath;
    std::filesystem::path errPath;
    SimOptions options;
    std::vector<std::string> names; // the service names it serves
    pid_t child = -1;
    std::unique_ptr<LineReader> out;
    int exitStatus = -1;
    std::uintmax_t logOffset = 0;
};

// How many payload exchanges the simulator received, for any EID.
size_t exchangeCount(const Simulator& sim);

// The most payload exchanges the simulator held unanswered at once (each
// logged exchange's "held", itself included); 0 without any.
size_t peakOfHeldExchanges(const Simulator& sim);

// Waits (up to 10 s) until the simulator has logged at least `count`
// exchanges, and returns how many it has: a call that failed before it was
// answered may not have reached the simulator's log yet.
size_t awaitExchanges(const Simulator& sim, size_t count);

// The result of a simulator run to its end.
using SimRun = ProgramRun;

// Runs mpci-sim with exactly `args` (no --bus is added) until it exits, at
// most `timeout` (then it is killed and exitCode is 128 + SIGKILL).
SimRun runSimulator(
    const std::vector<std::string>& args,
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The path of the mpci-sim program the tests start.
const char* simulatorPath();

} // namespace mpci::test
