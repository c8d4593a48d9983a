// SPDX-License-Identifier: Apache-2.0
#include "simulator.hpp"

#include "bus_environment.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#ifndef MPCI_SIM_PATH
#error "MPCI_SIM_PATH must name the mpci-sim program"
#endif

namespace mpci::test
{

namespace
{

constexpr auto stopGrace = std::chrono::seconds(10);
constexpr auto signalTimeout = std::chrono::seconds(10);

} // namespace

const char* simulatorPath()
{
    return MPCI_SIM_PATH;
}

Simulator::Simulator(const nlohmann::json& fixture, SimOptions opts) :
    dir("mpci-sim"), options(std::move(opts))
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

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) < 0)
    {
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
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
        if (!line.empty())
        {
            result.push_back(nlohmann::json::parse(line));
        }
    }
    return result;
}

void Simulator::clearCalls()
{
    std::error_code error;
    const auto size = std::filesystem::file_size(logPath, error);
    logOffset = error ? 0 : size;
}

int Simulator::stop()
{
    if (child > 0)
    {
        exitStatus = stopChild(child, SIGTERM, stopGrace);
        child = -1;
    }
    return exitStatus;
}

std::optional<int> Simulator::waitForExit(std::chrono::milliseconds timeout)
{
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

} // namespace mpci::test
