// SPDX-License-Identifier: Apache-2.0
#include "connection.hpp"

#include <sdbusplus/exception.hpp>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>

namespace mpci
{

CallFailure notConnected()
{
    return {{ENOTCONN, "sd_bus_message_new_method_call"}};
}

namespace
{

// The unique name of `bus`; empty where it has none to give (a closed
// connection, a mocked one).
std::string uniqueNameOf(sdbusplus::bus_t& bus)
{
    try
    {
        return bus.get_unique_name();
    }
    catch (const std::exception&)
    {
        return {};
    }
}

} // namespace

int findConnection(sdbusplus::bus_t* bus, ConnectionLookup& lookup,
                   sd_bus** conn)
{
    *conn = nullptr;
    if (bus == nullptr)
    {
        return -ENOTCONN;
    }
    const std::string name = uniqueNameOf(*bus);
    if (!name.empty() && bus == lookup.object &&
        name == lookup.uniqueName.data())
    {
        *conn = lookup.conn;
        return 0;
    }
    // A message made on the connection (made only, never sent) names it.
    try
    {
        auto probe = bus->new_method_call("org.freedesktop.DBus",
                                          "/org/freedesktop/DBus",
                                          "org.freedesktop.DBus.Peer", "Ping");
        *conn = sd_bus_message_get_bus(probe.get());
    }
    catch (const sdbusplus::exception::SdBusError& e)
    {
        // After a fork, say: what sd-bus says of the connection itself.
        return -e.get_errno();
    }
    catch (const std::exception&)
    {
        return -ENOMEM;
    }
    if (*conn == nullptr)
    {
        return -ENOTCONN;
    }
    if (!name.empty() && name.size() < lookup.uniqueName.size())
    {
        lookup.object = bus;
        std::memcpy(lookup.uniqueName.data(), name.c_str(), name.size() + 1);
        lookup.conn = *conn;
    }
    return 0;
}

sd_bus* connectionOf(sdbusplus::message_t& message)
{
    return sd_bus_message_get_bus(message.get());
}

} // namespace mpci
