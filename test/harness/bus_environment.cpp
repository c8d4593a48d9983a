// SPDX-License-Identifier: Apache-2.0
#include "bus_environment.hpp"

#include <stdlib.h>

#include <stdexcept>

namespace mpci::test
{

namespace
{

// Points into the environment's own PrivateBus without owning it, and is null except between
// SetUp() and TearDown().
const PrivateBus* current = nullptr;

} // namespace

void BusEnvironment::SetUp()
{
    bus = std::make_unique<PrivateBus>(testBusKind(), config);
    // Set only once the constructor has returned, so if PrivateBus throws, address() still reports
    // that there is no bus.
    current = bus.get();
    // sd_bus_default() reads these on a thread's first call; sd-bus checks
    // DBUS_STARTER_BUS_TYPE before DBUS_STARTER_ADDRESS.
    ::setenv("DBUS_STARTER_BUS_TYPE", "system", 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus->address().c_str(), 1);
    ::unsetenv("DBUS_STARTER_ADDRESS");
}

void BusEnvironment::TearDown()
{
    // Cleared before the bus is destroyed, so a late address() call throws instead of reading a
    // dead object.
    current = nullptr;
    bus.reset();
}

const std::string& BusEnvironment::address()
{
    if (current == nullptr)
    {
        throw std::logic_error("no private bus: register "
                               "mpci::test::BusEnvironment (harness_main_dep "
                               "does) before using the simulator");
    }
    return current->address();
}

const std::string& busAddress()
{
    return BusEnvironment::address();
}

} // namespace mpci::test
