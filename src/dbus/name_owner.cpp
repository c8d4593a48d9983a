// SPDX-License-Identifier: Apache-2.0
#include "name_owner.hpp"

#include "cancellation.hpp"

namespace mpci
{

int askNameOwner(sd_bus* conn, const char* name, std::string& owner)
{
    sd_bus_error error{};
    sd_bus_message* reply = nullptr;
    int r = 0;
    {
        // A call to the bus inside sd-bus.
        const CancelDeferred deferred;
        r = sd_bus_call_method(conn, "org.freedesktop.DBus",
                               "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetNameOwner", &error, &reply, "s", name);
    }
    if (r < 0)
    {
        const bool noOwner =
            sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER) != 0;
        sd_bus_error_free(&error);
        if (noOwner)
        {
            owner.clear();
            return 0;
        }
        return r;
    }
    const char* unique = nullptr;
    r = sd_bus_message_read_basic(reply, 's', &unique);
    if (r >= 0)
    {
        owner = unique;
    }
    sd_bus_message_unref(reply);
    return r < 0 ? r : 0;
}

} // namespace mpci
