// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "mpci.h"

#include "call_failure.hpp"
#include "outcome.hpp"

#include <systemd/sd-bus.h>

#include <sdbusplus/bus.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mpci
{

/** One object of a GetManagedObjects answer, as far as its reader keeps it:
 * which of the wanted interfaces it has, and their properties whose value
 * is of a type discovery reads ("s" or "y"). */
struct ManagedObject
{
    struct Property
    {
        // Index into the reader's wanted interfaces.
        uint8_t interface = 0;
        std::string name;
        PropertyValue value;
    };

    // Bit i: the object has wanted interface i.
    uint32_t interfaces = 0;
    std::vector<Property> properties;
};

/** A service's objects by path, in the byte order the object mapper lists
 * paths in. */
using ManagedObjects = std::map<std::string, ManagedObject, std::less<>>;

/** The interfaces a reader keeps, at most 32. */
using WantedInterfaces = std::vector<std::string_view>;

/**
 * Sends org.freedesktop.DBus.ObjectManager.GetManagedObjects to the object
 * manager of `service` at `path` on `conn` (null: no connection); the reply
 * goes to `handler`, with *slot set.
 * @return nothing once sent; else why it could not go out.
 */
std::optional<CallFailure> sendManagedObjectsCall(
    sdbusplus::bus_t* conn, const char* service, const char* path,
    sd_bus_message_handler_t handler, void* userdata, sd_bus_slot** slot);

/**
 * The objects of a GetManagedObjects reply, with what they have of
 * `wanted`. An error reply fails as the call; a reply that is no
 * a{oa{sa{sv}}} as one of the wrong shape.
 * @throws std::bad_alloc
 */
Outcome<ManagedObjects> readManagedObjects(sd_bus_message* reply,
                                           const WantedInterfaces& wanted);

} // namespace mpci
