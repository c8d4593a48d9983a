// SPDX-License-Identifier: Apache-2.0
#include "bus_choice.hpp"

#include "arguments.hpp"

#include <stdlib.h>

namespace mpci::tool
{

void useBus(const std::optional<std::string>& address)
{
    if (!address)
    {
        return;
    }
    if (address->empty())
    {
        throw ArgumentError("--bus needs an address, e.g. unix:path=/tmp/bus");
    }
    // sd_bus_default() takes DBUS_STARTER_BUS_TYPE before
    // DBUS_STARTER_ADDRESS; "system" then means DBUS_SYSTEM_BUS_ADDRESS.
    ::setenv("DBUS_STARTER_BUS_TYPE", "system", 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address->c_str(), 1);
    ::unsetenv("DBUS_STARTER_ADDRESS");
}

} // namespace mpci::tool
