// SPDX-License-Identifier: Apache-2.0
#include "name_owner.hpp"

#include "cancellation.hpp"

#include <cstring>

namespace mpci
{
namespace
{

constexpr const char* busName = "org.freedesktop.DBus";
constexpr const char* busPath = "/org/freedesktop/DBus";

} // namespace

int askNameOwner(sd_bus* conn, const char* name, std::string& owner)
{
    sd_bus_error error{};
    sd_bus_message* reply = nullptr;
    int r = 0;
    {
        // A call to the bus inside sd-bus.
        const CancelDeferred deferred;
        r = sd_bus_call_method(conn, busName, busPath, busName, "GetNameOwner",
                               &error, &reply, "s", name);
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

std::string ownerChangeRule(const char* name)
{
    return std::string("type='signal',sender='") + busName + "',path='" +
           busPath + "',interface='" + busName +
           "',member='NameOwnerChanged',arg0='" + name + "'";
}

bool readOwnerChange(sd_bus_message* m, const char* name, std::string& owner)
{
    const char* sender = sd_bus_message_get_sender(m);
    const char* changed = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (sender == nullptr || std::strcmp(sender, busName) != 0 ||
        sd_bus_message_has_signature(m, "sss") <= 0 ||
        sd_bus_message_rewind(m, true) < 0 ||
        sd_bus_message_read(m, "sss", &changed, &oldOwner, &newOwner) < 0 ||
        std::strcmp(changed, name) != 0)
    {
        return false;
    }
    owner = newOwner != nullptr ? newOwner : "";
    return true;
}

} // namespace mpci
