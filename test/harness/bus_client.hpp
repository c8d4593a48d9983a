// SPDX-License-Identifier: Apache-2.0
// A plain sd-bus client connection to a bus named by its address.
#pragma once

#include <systemd/sd-bus.h>

#include <string>

namespace mpci::test
{

// Connects `*bus` to the bus at `address` as a client. Returns what the
// first failing sd-bus step returned (a negative errno) and leaves `*bus`
// null, or a non-negative value with `*bus` started.
inline int connectTo(const std::string& address, sd_bus** bus)
{
    *bus = nullptr;
    int r = sd_bus_new(bus);
    if (r >= 0)
    {
        r = sd_bus_set_address(*bus, address.c_str());
    }
    if (r >= 0)
    {
        r = sd_bus_set_bus_client(*bus, 1);
    }
    if (r >= 0)
    {
        r = sd_bus_start(*bus);
    }
    if (r < 0)
    {
        *bus = sd_bus_unref(*bus);
    }
    return r;
}

} // namespace mpci::test
