// SPDX-License-Identifier: Apache-2.0
#include "simulator.hpp"

#include "bus_client.hpp"
#include "bus_environment.hpp"

#include <fcntl.h>
#include <signal.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#ifndef MPCI_SIM_PATH
#error "MPCI_SIM_PATH must name the mpci-sim program"
#endif

namespace mpci::test
{

namespace
{

// Runs mpci-sim as a child process and lets a test control and observe it. The constructor writes
// the fixture to a temporary directory, starts the program and waits for its ready line on a pipe;
// release() and retake() later wait for their lines on the same pipe. Received calls come back
// through a log file, which can be read while the process runs. Stopping also waits for the bus to
// let go of the names, and the functions at the end derive exchange counts from the log.
constexpr auto stopGrace = std::chrono::seconds(10);
constexpr auto signalTimeout = std::chrono::seconds(10);
constexpr auto releaseTimeout = std::chrono::seconds(5);

// The names a simulator of `fixture` serves with `services` as given.
std::vector<std::string> servedNames(const nlohmann::json& fixture,
                                     const std::vector<std::string>& services)
{
    // Explicit services win over the fixture's "absent" list. Without them, a fixture with
    // "absent": ["xyz.openbmc_project.MCTP_PCIe"] leaves the other two names.
    if (!services.empty())
    {
        return services;
    }
    std::vector<std::string> names = {"xyz.openbmc_project.ObjectMapper",
                                      "xyz.openbmc_project.MCTP_PCIe",
                                      "xyz.openbmc_project.Smbios.MDR_V2"};
    // The checks come first because operator[] on a const JSON object requires the key to exist. A
    // fixture of another shape keeps all three names.
    if (fixture.is_object() && fixture.contains("absent") &&
        fixture["absent"].is_array())
    {
        for (const auto& absent : fixture["absent"])
        {
            if (absent.is_string())
            {
                std::erase(names, absent.get<std::string>());
            }
        }
    }
    return names;
}

// Whether the bus still has `name` owned by a connection of process `pid`.
bool ownedBy(sd_bus* bus, const std::string& name, pid_t pid)
{
    sd_bus_error error{}; // SD_BUS_ERROR_NULL is a C compound literal
    sd_bus_message* reply = nullptr;
    std::uint32_t owner = 0;
    // An error reply, as for a name without an owner, makes `r` negative and counts as released.
    // So does a name that another process has taken meanwhile, since its pid differs.
    int r =
        sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                           &error, &reply, "s", name.c_str());
    if (r >= 0)
    {
        r = sd_bus_message_read(reply, "u", &owner);
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return r >= 0 && owner == static_cast<std::uint32_t>(pid);
}

// A bus drops a connection some time after its process ended; until then
// the process's names keep their owner, and dbus-broker still routes calls
// to it (answering NoReply). Waits, a few seconds at most, until none of
// `names` is owned by the ended process `pid`; at once when the bus cannot
// be reached.
void waitUntilReleased(const std::string& address,
                       const std::vector<std::string>& names, pid_t pid)
{
    sd_bus* bus = nullptr;
    const int r = connectTo(address, &bus);
    // Reaching the deadline is not an error: the wait just ends, and stop() still returns its
    // status.
    const auto deadline = std::chrono::steady_clock::now() + releaseTimeout;
    while (
        r >= 0 && std::chrono::steady_clock::now() < deadline &&
        std::any_of(names.begin(), names.end(), [bus, pid](const auto& name) {
            return ownedBy(bus, name, pid);
        }))
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    sd_bus_flush_close_unref(bus);
}

} // namespace

const char* simulatorPath()
{
    return MPCI_SIM_PATH;
}

// `names` is built from `options`, not from `opts`, which has been moved from by then. This relies
// on `options` being declared before `names` in the class.
Simulator::Simulator(const nlohmann::json& fixture, SimOptions opts) :
    dir("mpci-sim"), options(std::move(opts)),
    names(servedNames(fixture, options.services))
{
    fixturePath = dir.write("fixture.json", fixture.dump(2) + "\n");
    logPath = dir.path() / "calls.jsonl";
    errPath = dir.path() / "stderr.txt";

    std::vector<std::string> argv = {
        simulatorPath(), "--fixture", fixturePath.string(), "--bus",
        options.busAddress.empty() ? busAddress() : options.busAddress};
    if (options.callLog)
    {
        argv.insert(argv.end(), {"--log", logPath.string()});
    }
    for (const std::string& service : options.services)
    {
        argv.insert(argv.end(), {"--service", service});
    }
    if (!options.control.empty())
    {
        argv.insert(argv.end(), {"--control", options.control});
    }

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) < 0)
    {
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
    // The reader gets the read end before the spawn, so the catch below closes only the write end
    // and the stderr file. It is a member because signalAndWait() needs it later.
    out = std::make_unique<LineReader>(pipeFds[0]);
    const int err = openForChild(errPath);
    try
    {
        child = spawnChild(argv, {{pipeFds[1], 1}, {err, 2}});
    }
    catch (...)
    {
        ::close(pipeFds[1]);
        ::close(err);
        throw;
    }
    ::close(pipeFds[1]);
    ::close(err);

    if (!out->waitFor("mpci-sim: ready", options.readyTimeout))
    {
        // The destructor will not run after this throw, so stop() ends the child here and supplies
        // the status. The message takes in stderr before the temporary directory is removed.
        const int status = stop();
        throw std::runtime_error(
            "mpci-sim did not get ready (exit status " +
            std::to_string(status) + "); its stderr: " + errorOutput());
    }
}

Simulator::~Simulator()
{
    stop();
}

std::vector<nlohmann::json> Simulator::calls() const
{
    // Without --log there would be nothing to read, and an empty result would look like a
    // simulator that received no calls.
    if (!options.callLog)
    {
        throw std::logic_error("Simulator::calls() needs SimOptions::callLog");
    }
    std::ifstream in(logPath, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(logOffset));
    std::vector<nlohmann::json> result;
    std::string line;
    while (std::getline(in, line))
    {
        // A last line without its newline is still being written: read
        // while the simulator runs, the log may end part-way through one.
        if (in.eof())
        {
            break;
        }
        if (!line.empty())
        {
            result.push_back(nlohmann::json::parse(line));
        }
    }
    return result;
}

void Simulator::clearCalls()
{
    // The log file is left as it is; only the starting point of calls() moves. With 1200 bytes
    // logged, the next calls() starts at byte 1200. If the size cannot be read, the offset goes
    // back to 0.
    std::error_code error;
    const auto size = std::filesystem::file_size(logPath, error);
    logOffset = error ? 0 : size;
}

int Simulator::stop()
{
    if (child > 0)
    {
        // The pid is kept because `child` is reset before the wait, which compares name owners
        // with the ended process. Once `child` is -1, further calls skip all this and return the
        // stored status.
        const pid_t ended = child;
        exitStatus = stopChild(child, SIGTERM, stopGrace);
        child = -1;
        waitUntilReleased(
            options.busAddress.empty() ? busAddress() : options.busAddress,
            names, ended);
    }
    return exitStatus;
}

std::optional<int> Simulator::waitForExit(std::chrono::milliseconds timeout)
{
    // On a timeout `child` is kept, so stop() can still end the process. Once it has ended,
    // `child` becomes -1 and a later stop() sends no signal to a pid the system may have reused.
    // Unlike stop(), this does not wait for the bus to drop the names.
    if (child > 0)
    {
        auto status = waitChild(child, timeout);
        if (!status)
        {
            return std::nullopt;
        }
        exitStatus = *status;
        child = -1;
    }
    return exitStatus;
}

void Simulator::signalAndWait(int signal, const std::string& line)
{
    // The check also protects the kill below: a pid of -1 would signal every process this one may
    // signal.
    if (child <= 0)
    {
        throw std::logic_error("mpci-sim is not running");
    }
    ::kill(child, signal);
    if (!out->waitFor(line, signalTimeout))
    {
        throw std::runtime_error("mpci-sim did not print \"" + line +
                                 "\"; its stderr: " + errorOutput());
    }
}

void Simulator::release()
{
    signalAndWait(SIGUSR1, "mpci-sim: released");
}

void Simulator::retake()
{
    signalAndWait(SIGUSR2, "mpci-sim: ready");
}

pid_t Simulator::pid() const
{
    // This is -1 once stop() or waitForExit() has seen the process end.
    return child;
}

std::string Simulator::errorOutput() const
{
    return readFile(errPath);
}

const std::filesystem::path& Simulator::fixtureFile() const
{
    return fixturePath;
}

SimRun runSimulator(const std::vector<std::string>& args,
                    std::chrono::milliseconds timeout)
{
    std::vector<std::string> argv = {simulatorPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, timeout);
}

size_t exchangeCount(const Simulator& sim)
{
    // Counts from the last clearCalls() on, and throws std::logic_error if the simulator runs
    // without its call log.
    const auto calls = sim.calls();
    return static_cast<size_t>(
        std::count_if(calls.begin(), calls.end(), [](const auto& call) {
            return call.at("member") == "SendReceiveMctpMessagePayload";
        }));
}

size_t peakOfHeldExchanges(const Simulator& sim)
{
    size_t peak = 0;
    for (const auto& call : sim.calls())
    {
        if (call.at("member") == "SendReceiveMctpMessagePayload")
        {
            // "held" does not count the logged exchange itself, hence the 1 added: held values of
            // 0, 1, 2 and 0 give a peak of 3.
            peak = std::max(peak, call.at("held").get<size_t>() + 1);
        }
    }
    return peak;
}

size_t awaitExchanges(const Simulator& sim, size_t count)
{
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The whole log since the last clearCalls() is read again on each round. On a timeout the
    // result is below `count` and nothing is thrown, so callers must check it; it can also exceed
    // `count`.
    size_t seen = exchangeCount(sim);
    while (seen < count && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        seen = exchangeCount(sim);
    }
    return seen;
}

} // namespace mpci::test
