// SPDX-License-Identifier: Apache-2.0
#include "managed_objects.hpp"

#include "bmc_names.hpp"
#include "connection.hpp"

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

namespace mpci
{
namespace
{

// Names the failing step for a reply that breaks anywhere in the readers below, since they hand up
// only an errno and not where it arose.
constexpr const char* readStep = "sd_bus_message_read";

// Each returns sd-bus's result: < 0 when the reply breaks.

int readValue(sd_bus_message* reply, ManagedObject& object, uint8_t interface,
              const char* name)
{
    char type = 0;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(reply, &type, &contents);
    if (r <= 0 || type != SD_BUS_TYPE_VARIANT)
    {
        // Zero from sd-bus means nothing is left to read here. Passed on as it is, it would look
        // like success to the caller, which tests for r < 0, so it becomes -EBADMSG.
        return r < 0 ? r : -EBADMSG;
    }
    // Another type is kept as a property the object lacks: a Get of it
    // would not give discovery a value either.
    const bool text = std::strcmp(contents, "s") == 0;
    if (!text && std::strcmp(contents, "y") != 0)
    {
        // The value still has to be stepped over: sd-bus refuses to leave a container with unread
        // contents, and readProperties leaves the dict entry next.
        return sd_bus_message_skip(reply, "v");
    }
    r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_VARIANT, contents);
    if (r <= 0)
    {
        return r < 0 ? r : -EBADMSG;
    }
    // Stored as a std::string because `name` points into the message and is gone with it. The
    // entry goes in before its value is read; if that read fails, the error travels up and
    // readManagedObjects discards the whole map.
    object.properties.push_back({interface, name, PropertyValue{}});
    ManagedObject::Property& property = object.properties.back();
    if (text)
    {
        const char* value = nullptr;
        r = sd_bus_message_read_basic(reply, SD_BUS_TYPE_STRING, &value);
        if (r > 0)
        {
            property.value.emplace<std::string>(value);
        }
    }
    else
    {
        uint8_t value = 0;
        r = sd_bus_message_read_basic(reply, SD_BUS_TYPE_BYTE, &value);
        property.value.emplace<uint8_t>(value);
    }
    if (r <= 0)
    {
        return r < 0 ? r : -EBADMSG;
    }
    return sd_bus_message_exit_container(reply);
}

// Works through one a{sv}, with the read position at its start, and leaves it just behind.
// Properties are appended, so an interface that occurs twice in the reply adds its properties
// twice.
int readProperties(sd_bus_message* reply, ManagedObject& object,
                   uint8_t interface)
{
    int r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "{sv}");
    if (r <= 0)
    {
        return r < 0 ? r : -EBADMSG;
    }
    // Positive for an entry entered, 0 at the end of the array, negative on an error; the return
    // after the loop tells the last two apart.
    while ((r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_DICT_ENTRY,
                                               "sv")) > 0)
    {
        const char* name = nullptr;
        r = sd_bus_message_read_basic(reply, SD_BUS_TYPE_STRING, &name);
        if (r > 0)
        {
            r = readValue(reply, object, interface, name);
        }
        if (r >= 0)
        {
            r = sd_bus_message_exit_container(reply);
        }
        if (r < 0)
        {
            return r;
        }
    }
    return r < 0 ? r : sd_bus_message_exit_container(reply);
}

int readInterfaces(sd_bus_message* reply, ManagedObject& object,
                   const WantedInterfaces& wanted)
{
    int r =
        sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "{sa{sv}}");
    if (r <= 0)
    {
        return r < 0 ? r : -EBADMSG;
    }
    while ((r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_DICT_ENTRY,
                                               "sa{sv}")) > 0)
    {
        const char* name = nullptr;
        r = sd_bus_message_read_basic(reply, SD_BUS_TYPE_STRING, &name);
        size_t i = 0;
        // The test of r comes first because `name` is still null when the read failed. Ending with
        // i == wanted.size() means the interface is not a wanted one.
        while (r > 0 && i < wanted.size() && wanted[i] != name)
        {
            ++i;
        }
        if (r > 0 && i < wanted.size())
        {
            // With i = 2 this sets bit 2, the value 4. An index of 32 or more would shift past the
            // width of the mask, hence the limit on WantedInterfaces.
            object.interfaces |= uint32_t{1} << i;
            r = readProperties(reply, object, static_cast<uint8_t>(i));
        }
        else if (r > 0)
        {
            r = sd_bus_message_skip(reply, "a{sv}");
        }
        if (r >= 0)
        {
            r = sd_bus_message_exit_container(reply);
        }
        if (r < 0)
        {
            return r;
        }
    }
    return r < 0 ? r : sd_bus_message_exit_container(reply);
}

// Each reader peels one layer of a{oa{sa{sv}}}: paths here, interfaces in readInterfaces,
// properties in readProperties, the variant in readValue. An object with none of the wanted
// interfaces still gets its entry, with `interfaces` 0.
int readObjects(sd_bus_message* reply, const WantedInterfaces& wanted,
                ManagedObjects& objects)
{
    int r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY,
                                           "{oa{sa{sv}}}");
    if (r <= 0)
    {
        return r < 0 ? r : -EBADMSG;
    }
    while ((r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_DICT_ENTRY,
                                               "oa{sa{sv}}")) > 0)
    {
        const char* path = nullptr;
        r = sd_bus_message_read_basic(reply, SD_BUS_TYPE_OBJECT_PATH, &path);
        if (r > 0)
        {
            // A path given twice is one object, as one Get would find it.
            ManagedObject& object = objects[path];
            r = readInterfaces(reply, object, wanted);
        }
        if (r >= 0)
        {
            r = sd_bus_message_exit_container(reply);
        }
        if (r < 0)
        {
            return r;
        }
    }
    return r < 0 ? r : sd_bus_message_exit_container(reply);
}

} // namespace

std::optional<CallFailure> sendManagedObjectsCall(
    sdbusplus::bus_t* conn, const char* service, const char* path,
    sd_bus_message_handler_t handler, void* userdata, sd_bus_slot** slot)
{
    if (conn == nullptr)
    {
        return notConnected();
    }
    try
    {
        auto request =
            conn->new_method_call(service, path, bmc::objectManagerInterface,
                                  bmc::getManagedObjectsMethod);
        // The binding does not give out its sd_bus, so the request supplies it. sd-bus keeps its
        // own reference to the request, which may go at return; `userdata` must stay valid until
        // the handler has run or the slot is released. Timeout 0 selects sd-bus's default.
        const int r = sd_bus_call_async(connectionOf(request), slot,
                                        request.get(), handler, userdata, 0);
        if (r < 0)
        {
            *slot = nullptr;
            // sd-bus returns negative errnos while SdBusError takes a positive one.
            return CallFailure{{-r, "sd_bus_call"}};
        }
        return std::nullopt;
    }
    catch (sdbusplus::exception::SdBusError& e)
    {
        return CallFailure{std::move(e)};
    }
}

Outcome<ManagedObjects> readManagedObjects(sd_bus_message* reply,
                                           const WantedInterfaces& wanted)
{
    if (sd_bus_message_is_method_error(reply, nullptr) > 0)
    {
        sd_bus_error error{};
        // The error belongs to the reply, so a deep copy is made, which SdBusError then takes over
        // and frees.
        sd_bus_error_copy(&error, sd_bus_message_get_error(reply));
        return CallFailure{{&error, "sd_bus_call"}};
    }
    ManagedObjects objects;
    if (const int r = readObjects(reply, wanted, objects); r < 0)
    {
        // Running out of memory says nothing about the reply's shape, so it leaves as the
        // exception that the map's own allocations would throw.
        if (r == -ENOMEM)
        {
            throw std::bad_alloc();
        }
        return CallFailure{
            {-r, readStep}, false, CallFailure::Kind::wrongShape};
    }
    return objects;
}

} // namespace mpci
