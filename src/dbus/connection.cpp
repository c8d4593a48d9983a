// SPDX-License-Identifier: Apache-2.0
#include "connection.hpp"

#include "mpci.h"

#include <sdbusplus/exception.hpp>

#include <cerrno>
#include <exception>
#include <string>
#include <utility>

namespace mpci
{

sdbusplus::bus_t* connectedBus()
{
    return ::bus.get();
}

CallFailure notConnected()
{
    return {{ENOTCONN, "sd_bus_message_new_method_call"}};
}

namespace
{

// The sd-bus connection of the object in `bus`, as last found. The binding
// keeps its pointer to itself and finding it takes a message, too dear for
// every turn of a host's poll loop; so the finding is kept while `bus`
// holds the same object with the same unique name, which no other
// connection on a bus ever has. (`bus` is the host's to replace too, so
// the object's address alone proves nothing.)
struct Found
{
    const sdbusplus::bus_t* object = nullptr;
    std::string uniqueName;
    sd_bus* conn = nullptr;
};
Found found;

// The unique name of the object in `bus`; empty where it has none to give
// (a closed connection, a mocked one).
std::string uniqueNameOfBus()
{
    try
    {
        return ::bus->get_unique_name();
    }
    catch (const std::exception&)
    {
        return {};
    }
}

} // namespace

int libraryConnection(sd_bus** conn)
{
    *conn = nullptr;
    if (!::bus)
    {
        return -ENOTCONN;
    }
    std::string name = uniqueNameOfBus();
    if (!name.empty() && ::bus.get() == found.object &&
        name == found.uniqueName)
    {
        *conn = found.conn;
        return 0;
    }
    // A message made on the connection (made only, never sent) names it.
    try
    {
        auto probe = ::bus->new_method_call(
            "org.freedesktop.DBus", "/org/freedesktop/DBus",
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
    if (!name.empty())
    {
        found = {::bus.get(), std::move(name), *conn};
    }
    return 0;
}

sd_bus* libraryConnection()
{
    sd_bus* conn = nullptr;
    libraryConnection(&conn);
    return conn;
}

sd_bus* connectionOf(sdbusplus::message_t& message)
{
    return sd_bus_message_get_bus(message.get());
}

} // namespace mpci
