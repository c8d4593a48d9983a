// SPDX-License-Identifier: Apache-2.0
#include "private_bus.hpp"

#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#ifndef MPCI_BUS_CONFIG
#error "MPCI_BUS_CONFIG must name private_bus.conf"
#endif
#ifndef MPCI_MAPPERX_BUS_CONFIG
#error "MPCI_MAPPERX_BUS_CONFIG must name mapperx_bus.conf"
#endif
#ifndef MPCI_DBUS_DAEMON
#error "MPCI_DBUS_DAEMON must name the dbus-daemon program"
#endif

namespace mpci::test
{

namespace
{

// Gives a test its own message bus, run by dbus-daemon or through BrokerBus, and the wording that
// bus uses for its own errors. MPCI_TEST_BUS picks the program unless the caller names a kind. For
// dbus-daemon the constructor chooses the socket path itself and reads the address pipe only to
// learn that the daemon is up, so clients can connect once the object exists.
constexpr auto startTimeout = std::chrono::seconds(10);
constexpr auto stopGrace = std::chrono::seconds(5);
constexpr int addressFd = 3; // where the daemon prints its address

constexpr auto serviceUnknown = "org.freedesktop.DBus.Error.ServiceUnknown";
constexpr auto noReply = "org.freedesktop.DBus.Error.NoReply";

} // namespace

BusKind testBusKind()
{
    const char* chosen = std::getenv("MPCI_TEST_BUS");
    // An unset variable yields a null pointer, which a string_view must not be built from; unset
    // and empty both select dbus-daemon.
    const std::string_view name = chosen != nullptr ? chosen : "";
    if (name.empty() || name == "dbus-daemon")
    {
        return BusKind::dbusDaemon;
    }
    if (name == "dbus-broker")
    {
        return BusKind::dbusBroker;
    }
    throw std::runtime_error("MPCI_TEST_BUS=" + std::string(name) +
                             ": expected dbus-daemon or dbus-broker");
}

const char* busProgramName(BusKind kind)
{
    return kind == BusKind::dbusBroker ? "dbus-broker" : "dbus-daemon";
}

std::string busErrorText(std::string_view errorName, std::string_view name)
{
    // The wording follows the environment, not a particular PrivateBus object.
    const bool broker = testBusKind() == BusKind::dbusBroker;
    if (errorName == serviceUnknown)
    {
        return broker ? "The name is not activatable"
                      : "The name " + std::string(name) +
                            " was not provided by any .service files";
    }
    if (errorName == noReply)
    {
        return broker ? "Remote peer disconnected"
                      : "Message recipient disconnected from message bus "
                        "without replying";
    }
    throw std::logic_error("no bus text known for " + std::string(errorName));
}

PrivateBus::PrivateBus(BusKind kind, BusConfig config) : dir("mpci-bus")
{
    if (kind == BusKind::dbusBroker)
    {
        // `config` plays no part here, and `daemon` stays -1, so the destructor leaves this
        // process to the BrokerBus member.
        broker = std::make_unique<BrokerBus>();
        busAddress = broker->address();
        return;
    }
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
            {MPCI_DBUS_DAEMON,
             std::string("--config-file=") +
                 (config == BusConfig::forMapperx ? MPCI_MAPPERX_BUS_CONFIG
                                                  : MPCI_BUS_CONFIG),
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

    // The parent's write end is closed by now, so the pipe reaches end of file if the daemon exits
    // early.
    LineReader printed(pipeFds[0]);
    if (!printed.next(startTimeout))
    {
        // The destructor does not run for a constructor that throws, so the child is ended here.
        // The log is read into the message before unwinding removes the directory.
        stopChild(daemon, SIGKILL, stopGrace);
        daemon = -1;
        throw std::runtime_error("dbus-daemon did not print its address "
                                 "within 10 s; its output: " +
                                 readFile(logFile));
    }
}

PrivateBus::~PrivateBus()
{
    // Members are destroyed after this body, and `broker` before `dir`, so either bus is stopped
    // before its directory goes.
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
    return broker ? broker->pid() : daemon;
}

} // namespace mpci::test
