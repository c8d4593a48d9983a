// SPDX-License-Identifier: Apache-2.0
#include "broker_bus.hpp"

#include "child_process.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>

#ifndef MPCI_DBUS_BROKER
#error "MPCI_DBUS_BROKER must name the dbus-broker program, or be empty"
#endif

namespace mpci::bench
{

namespace
{

constexpr auto stopGrace = std::chrono::seconds(5);
constexpr int controllerFd = 3; // where the broker finds its controller

// The listener policy's D-Bus type, as dbus-broker 33 takes it: per-uid
// batches, batches for uid ranges, SELinux contexts, AppArmor state. A
// batch is (connect verdict, priority, own rules, send rules, receive
// rules); the broker declares the format unstable, so a newer broker that
// refuses it says so in AddListener's error.
constexpr auto batchType = "bta(btbs)a(btssssuutt)a(btssssuutt)";
constexpr auto policyType =
    "(a(u(bta(btbs)a(btssssuutt)a(btssssuutt)))"
    "a(buu(bta(btbs)a(btssssuutt)a(btssssuutt)))a(ss)bs)";

std::runtime_error failure(const std::string& step, int error)
{
    return std::runtime_error("dbus-broker: " + step + ": " +
                              std::strerror(error < 0 ? -error : error));
}

std::string machineId()
{
    std::ifstream in("/etc/machine-id");
    std::string id;
    in >> id;
    // Any 32 hex digits do: the broker only reports it to its clients.
    return id.size() == 32 ? id : "0123456789abcdef0123456789abcdef";
}

int listenOn(const std::string& socketPath)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof(addr.sun_path))
    {
        throw std::runtime_error(
            "dbus-broker: socket path too long: " + socketPath);
    }
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const int fd =
        ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
    {
        throw failure("socket", errno);
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) <
            0 ||
        ::listen(fd, SOMAXCONN) < 0)
    {
        const int error = errno;
        ::close(fd);
        throw failure("bind " + socketPath, error);
    }
    return fd;
}

// One batch that allows everything: connecting, owning any name (prefix
// ""), and sending and receiving any message (empty strings and zero
// numbers match anything; any count of passed descriptors).
int appendAllowAll(sd_bus_message* m)
{
    return sd_bus_message_append(
        m, batchType, 1, std::uint64_t{1},              // connect
        1, 1, std::uint64_t{1}, 1, "",                  // own
        1, 1, std::uint64_t{1}, "", "", "", "", 0u, 0u, // send
        std::uint64_t{0}, UINT64_MAX,                   //
        1, 1, std::uint64_t{1}, "", "", "", "", 0u, 0u, // receive
        std::uint64_t{0}, UINT64_MAX);
}

int appendPolicy(sd_bus_message* m)
{
    int r = sd_bus_message_open_container(m, 'v', policyType);
    if (r >= 0)
    {
        r = sd_bus_message_open_container(
            m, 'r',
            std::string(policyType)
                .substr(1, std::strlen(policyType) - 2)
                .c_str());
    }
    // No per-uid batch; one batch for every uid (range start 0, count all).
    if (r >= 0)
    {
        r = sd_bus_message_append(
            m, "a(u(bta(btbs)a(btssssuutt)a(btssssuutt)))", 0);
    }
    if (r >= 0)
    {
        r = sd_bus_message_open_container(
            m, 'a', "(buu(bta(btbs)a(btssssuutt)a(btssssuutt)))");
    }
    if (r >= 0)
    {
        r = sd_bus_message_open_container(
            m, 'r', "buu(bta(btbs)a(btssssuutt)a(btssssuutt))");
    }
    if (r >= 0)
    {
        r = sd_bus_message_append(m, "buu", 0, 0u, UINT32_MAX);
    }
    if (r >= 0)
    {
        r = sd_bus_message_open_container(m, 'r', batchType);
    }
    if (r >= 0)
    {
        r = appendAllowAll(m);
    }
    for (int i = 0; r >= 0 && i < 3; ++i)
    {
        r = sd_bus_message_close_container(m);
    }
    // No SELinux contexts, AppArmor off.
    if (r >= 0)
    {
        r = sd_bus_message_append(m, "a(ss)bs", 0, 0, "");
    }
    for (int i = 0; r >= 0 && i < 2; ++i)
    {
        r = sd_bus_message_close_container(m);
    }
    return r;
}

} // namespace

const char* BrokerBus::program()
{
    return MPCI_DBUS_BROKER;
}

BrokerBus::BrokerBus() : dir("mpci-broker")
{
    if (*program() == '\0')
    {
        throw std::runtime_error("dbus-broker was not found when mpci was "
                                 "configured");
    }
    const std::string socketPath = (dir.path() / "bus").string();
    busAddress = "unix:path=" + socketPath;
    const int listener = listenOn(socketPath);

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0,
                     pair) < 0)
    {
        const int error = errno;
        ::close(listener);
        throw failure("socketpair", error);
    }
    try
    {
        broker = test::spawnChild(
            {program(), "--controller", std::to_string(controllerFd),
             "--machine-id", machineId()},
            {{pair[1], controllerFd}});
    }
    catch (...)
    {
        ::close(pair[0]);
        ::close(pair[1]);
        ::close(listener);
        throw;
    }
    ::close(pair[1]);

    // The controller side speaks plain peer-to-peer D-Bus.
    int r = sd_bus_new(&controller);
    if (r >= 0)
    {
        r = sd_bus_set_fd(controller, pair[0], pair[0]);
    }
    else
    {
        ::close(pair[0]);
    }
    if (r >= 0)
    {
        r = sd_bus_start(controller);
    }
    sd_bus_message* call = nullptr;
    if (r >= 0)
    {
        r = sd_bus_message_new_method_call(
            controller, &call, nullptr, "/org/bus1/DBus/Broker",
            "org.bus1.DBus.Broker", "AddListener");
    }
    if (r >= 0)
    {
        r = sd_bus_message_append(call, "oh", "/org/bus1/DBus/Listener/0",
                                  listener);
    }
    if (r >= 0)
    {
        r = appendPolicy(call);
    }
    sd_bus_error error{};
    std::string refusal;
    if (r >= 0)
    {
        r = sd_bus_call(controller, call, 0, &error, nullptr);
        if (r < 0 && sd_bus_error_is_set(&error))
        {
            refusal = error.name;
        }
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(call);
    // The broker holds its own copy of the listener now.
    ::close(listener);
    if (r < 0)
    {
        sd_bus_flush_close_unref(controller);
        controller = nullptr;
        test::stopChild(broker, SIGTERM, stopGrace);
        broker = -1;
        throw std::runtime_error(
            "dbus-broker: AddListener: " +
            (refusal.empty() ? std::string(std::strerror(-r)) : refusal));
    }
}

BrokerBus::~BrokerBus()
{
    // Closing the controller connection ends the broker.
    sd_bus_flush_close_unref(controller);
    if (broker > 0)
    {
        test::stopChild(broker, SIGTERM, stopGrace);
    }
}

const std::string& BrokerBus::address() const
{
    return busAddress;
}

} // namespace mpci::bench
