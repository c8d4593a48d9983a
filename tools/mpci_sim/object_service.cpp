// SPDX-License-Identifier: Apache-2.0
#include "object_service.hpp"

#include "reply.hpp"
#include "value_writer.hpp"

#include <cstring>

namespace mpci::sim
{

namespace
{

const Interface* findInterface(const std::vector<const Object*>& entries,
                               std::string_view name)
{
    for (const Object* object : entries)
    {
        if (auto found = object->interfaces.find(name);
            found != object->interfaces.end())
        {
            return &found->second;
        }
    }
    return nullptr;
}

int appendVariant(sd_bus_message* message, const TypedValue& value)
{
    int r =
        sd_bus_message_open_container(message, 'v', value.signature.c_str());
    if (r >= 0)
    {
        r = appendValue(message, value.value);
    }
    return r < 0 ? r : sd_bus_message_close_container(message);
}

} // namespace

ObjectService::ObjectService(const Fixture& fixture)
{
    for (const Object& object : fixture.objects)
    {
        byPath[static_cast<std::size_t>(object.service)][object.path].push_back(
            &object);
    }
}

bool ObjectService::hasObject(Service service, std::string_view path) const
{
    return byPath[static_cast<std::size_t>(service)].contains(path);
}

int ObjectService::handle(Service service, sd_bus_message* call)
{
    const char* path = sd_bus_message_get_path(call);
    const char* member = sd_bus_message_get_member(call);
    const auto& index = byPath[static_cast<std::size_t>(service)];
    auto entries = index.find(path);
    if (entries == index.end())
    {
        return sd_bus_reply_method_errorf(call, SD_BUS_ERROR_UNKNOWN_OBJECT,
                                          "Unknown object '%s'.", path);
    }
    if (std::strcmp(member, "Get") == 0)
    {
        return get(entries->second, call);
    }
    if (std::strcmp(member, "GetAll") == 0)
    {
        return getAll(entries->second, call);
    }
    return sd_bus_reply_method_errorf(
        call, SD_BUS_ERROR_UNKNOWN_METHOD,
        "Method '%s' of interface 'org.freedesktop.DBus.Properties' is not "
        "simulated.",
        member);
}

int ObjectService::get(const std::vector<const Object*>& entries,
                       sd_bus_message* call)
{
    const char* interfaceName = nullptr;
    const char* propertyName = nullptr;
    if (sd_bus_message_has_signature(call, "ss") <= 0 ||
        sd_bus_message_read(call, "ss", &interfaceName, &propertyName) < 0)
    {
        return sd_bus_reply_method_errorf(
            call, SD_BUS_ERROR_INVALID_ARGS, "Get takes (ss), not (%s).",
            sd_bus_message_get_signature(call, 1));
    }
    const Interface* interface = findInterface(entries, interfaceName);
    if (interface == nullptr)
    {
        return sd_bus_reply_method_errorf(call, SD_BUS_ERROR_UNKNOWN_INTERFACE,
                                          "Unknown interface '%s'.",
                                          interfaceName);
    }
    auto property = interface->find(std::string_view(propertyName));
    if (property == interface->end())
    {
        return sd_bus_reply_method_errorf(call, SD_BUS_ERROR_UNKNOWN_PROPERTY,
                                          "Unknown property '%s'.",
                                          propertyName);
    }
    if (const auto* error = std::get_if<ErrorReply>(&property->second))
    {
        return replyError(call, *error);
    }
    const auto& value = std::get<TypedValue>(property->second);
    return replyWith(call, [&value](sd_bus_message* reply) {
        return appendVariant(reply, value);
    });
}

int ObjectService::getAll(const std::vector<const Object*>& entries,
                          sd_bus_message* call)
{
    const char* interfaceName = nullptr;
    if (sd_bus_message_has_signature(call, "s") <= 0 ||
        sd_bus_message_read(call, "s", &interfaceName) < 0)
    {
        return sd_bus_reply_method_errorf(
            call, SD_BUS_ERROR_INVALID_ARGS, "GetAll takes (s), not (%s).",
            sd_bus_message_get_signature(call, 1));
    }
    const Interface* interface = findInterface(entries, interfaceName);
    if (interface == nullptr)
    {
        return sd_bus_reply_method_errorf(call, SD_BUS_ERROR_UNKNOWN_INTERFACE,
                                          "Unknown interface '%s'.",
                                          interfaceName);
    }
    // A property that answers Get with an error fails GetAll the same way.
    for (const auto& [name, property] : *interface)
    {
        if (const auto* error = std::get_if<ErrorReply>(&property))
        {
            return replyError(call, *error);
        }
    }
    return replyWith(call, [interface](sd_bus_message* reply) {
        int r = sd_bus_message_open_container(reply, 'a', "{sv}");
        for (const auto& [name, property] : *interface)
        {
            if (r >= 0)
            {
                r = sd_bus_message_open_container(reply, 'e', "sv");
            }
            if (r >= 0)
            {
                r = sd_bus_message_append_basic(reply, 's', name.c_str());
            }
            if (r >= 0)
            {
                r = appendVariant(reply, std::get<TypedValue>(property));
            }
            if (r >= 0)
            {
                r = sd_bus_message_close_container(reply);
            }
        }
        return r < 0 ? r : sd_bus_message_close_container(reply);
    });
}

} // namespace mpci::sim
