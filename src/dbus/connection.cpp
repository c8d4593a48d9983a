// SPDX-License-Identifier: Apache-2.0
#include "connection.hpp"

#include "mpci.h"

#include <sdbusplus/exception.hpp>

#include <cerrno>
#include <exception>

namespace mpci
{

sdbusplus::bus_t& connection()
{
    if (!::bus)
    {
        // What sd-bus itself reports for a call on no connection.
        throw sdbusplus::exception::SdBusError(
            ENOTCONN, "sd_bus_message_new_method_call");
    }
    return *::bus;
}

int libraryConnection(sd_bus** conn)
{
    *conn = nullptr;
    if (!::bus)
    {
        return -ENOTCONN;
    }
    // The binding keeps its sd_bus pointer to itself; a message made on the
    // connection (made only, never sent) names it.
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
    return *conn != nullptr ? 0 : -ENOTCONN;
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
