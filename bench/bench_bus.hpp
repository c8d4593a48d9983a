// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "broker_bus.hpp"
#include "private_bus.hpp"

#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <string_view>

namespace mpci::bench
{

// meson's "skipped": the chosen bus program is not installed.
inline constexpr int exitSkipped = 77;

// The bus program a benchmark run starts its private bus with, from its
// --bus=dbus-daemon|dbus-broker option.
struct BenchBus
{
    test::BusKind kind = test::BusKind::dbusDaemon;
    const char* name = "dbus-daemon";
};

// Starts a private bus with the chosen program and makes it this process's
// system bus. sd_bus_default() and sd_bus_open_system() read the variables
// on their first call, so this comes before any sd-bus call.
inline std::unique_ptr<test::PrivateBus> startSystemBus(test::BusKind kind)
{
    auto bus = std::make_unique<test::PrivateBus>(kind);
    ::setenv("DBUS_STARTER_BUS_TYPE", "system", 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus->address().c_str(), 1);
    ::unsetenv("DBUS_STARTER_ADDRESS");
    return bus;
}

// Takes the --bus option out of `arg`: 1 when it was one and is now in
// `bus`, 0 when `arg` is another option, -1 (with a line on standard error
// naming `program`) for a --bus of another value.
inline int takeBusOption(const char* program, std::string_view arg,
                         BenchBus& bus)
{
    if (arg == "--bus=dbus-daemon")
    {
        bus = {test::BusKind::dbusDaemon, "dbus-daemon"};
        return 1;
    }
    if (arg == "--bus=dbus-broker")
    {
        bus = {test::BusKind::dbusBroker, "dbus-broker"};
        return 1;
    }
    if (arg.starts_with("--bus"))
    {
        std::fprintf(stderr, "%s: --bus=dbus-daemon or --bus=dbus-broker\n",
                     program);
        return -1;
    }
    return 0;
}

// Whether the chosen bus program cannot be started here (then the run is
// skipped, with a line on standard error naming `program`).
inline bool busMissing(const char* program, const BenchBus& bus)
{
    if (bus.kind == test::BusKind::dbusBroker &&
        *test::BrokerBus::program() == '\0')
    {
        std::fprintf(stderr, "%s: dbus-broker is not installed\n", program);
        return true;
    }
    return false;
}

} // namespace mpci::bench
