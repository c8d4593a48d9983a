// SPDX-License-Identifier: Apache-2.0
#include "connection.hpp"

#include "mpci.h"

#include <sdbusplus/exception.hpp>

#include <cerrno>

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

sd_bus* libraryConnection()
{
    return ::bus ? ::bus->get() : nullptr;
}

} // namespace mpci
