// SPDX-License-Identifier: Apache-2.0
#include "private_bus.hpp"

#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#ifndef MPCI_BUS_CONFIG
#error "MPCI_BUS_CONFIG must name private_bus.conf"
#endif
#ifndef MPCI_DBUS_DAEMON
#error "MPCI_DBUS_DAEMON must name the dbus-daemon program"
#endif

namespace mpci::test
{

namespace
{

constexpr auto startTimeout = std::chrono::seconds(10);
constexpr auto stopGrace = std::chrono::seconds(5);
constexpr int addressFd = 3; // where the daemon prints its address

} // namespace

PrivateBus::PrivateBus() : dir("mpci-bus")
{
    const std::string socket = (dir.path() / "bus").string();
    busAddress = "unix:path=" + socket;
    const std::string logFile = (dir.path() / "dbus-daemon.log").string();

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) < 0)
    {
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
    const int log =
        ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    try
    {
        daemon = spawnChild(
            {MPCI_DBUS_DAEMON, "--config-file=" MPCI_BUS_CONFIG,
             "--address=" + busAddress, "--nofork", "--nopidfile", "--nosyslog",
             "--print-address=" + std::to_string(addressFd)},
            {{pipeFds[1], addressFd}, {log, 1}, {log, 2}});
    }
    catch (...)
    {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        ::close(log);
        throw;
    }
    ::close(pipeFds[1]);
    ::close(log);

    LineReader printed(pipeFds[0]);
    if (!printed.next(startTimeout))
    {
        stopChild(daemon, SIGKILL, stopGrace);
        daemon = -1;
        throw std::runtime_error("dbus-daemon did not print its address "
                                 "within 10 s; its output: " +
                                 readFile(logFile));
    }
}

PrivateBus::~PrivateBus()
{
    if (daemon > 0)
    {
        stopChild(daemon, SIGTERM, stopGrace);
    }
}

const std::string& PrivateBus::address() const
{
    return busAddress;
}

pid_t PrivateBus::pid() const
{
    return daemon;
}

} // namespace mpci::test
