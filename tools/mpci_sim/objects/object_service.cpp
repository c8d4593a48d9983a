// SPDX-License-Identifier: Apache-2.0
#include "objects/object_service.hpp"

#include "bmc_names.hpp"
#include "fixture/value_writer.hpp"
#include "shared/actions.hpp"
#include "shared/bus_error.hpp"
#include "shared/reply.hpp"

#include <cstring>

namespace mpci::sim
{

namespace
{

sd_bus_vtable vtableStart()
{
    return SD_BUS_VTABLE_START(0);
}

sd_bus_vtable vtableEnd()
{
    return SD_BUS_VTABLE_END;
}

// A failing property is left out of InterfacesAdded (sd-bus reads every
// other property for it), as only its Get is meant to fail.
sd_bus_vtable readOnlyProperty(const char* name, const char* signature,
                               bool failing, sd_bus_property_get_t getter)
{
    return SD_BUS_PROPERTY(name, signature, getter, 0,
                           failing ? SD_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION
                                   : SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE);
}

const std::string& propertySignature(const Property& property)
{
    if (const auto* error = std::get_if<ErrorProperty>(&property))
    {
        return error->signature;
    }
    return std::get<TypedValue>(property).signature;
}

bool equals(const char* text, std::string_view expected)
{
    return text != nullptr && expected == text;
}

std::string failure(const std::string& step, int r)
{
    return step + ": " + std::strerror(-r);
}

} // namespace

ObjectService::ObjectService(const ObjectsFixture& fixture) :
    missingInterface(fixture.missingInterface),
    managerFaults(fixture.managerFaults)
{
    for (const Object& object : fixture.objects)
    {
        Stored& stored =
            objects[static_cast<std::size_t>(object.service)][object.path];
        for (const auto& [name, interface] : object.interfaces)
        {
            stored.interfaces.emplace(name, interface); // the first one wins
        }
    }
}

ObjectService::~ObjectService()
{
    for (auto& service : objects)
    {
        for (auto& [path, stored] : service)
        {
            unregister(stored);
        }
    }
}

int ObjectService::registerInterface(
    sd_bus* bus, const std::string& path, const std::string& name,
    Interface& interface, Registered& registered)
{
    registered.interface = name;
    registered.signatures.clear();
    registered.signatures.reserve(interface.size());
    for (const auto& [property, value] : interface)
    {
        registered.signatures.push_back(propertySignature(value));
    }
    registered.vtable.clear();
    registered.vtable.push_back(vtableStart());
    std::size_t i = 0;
    for (const auto& [property, value] : interface)
    {
        registered.vtable.push_back(readOnlyProperty(
            property.c_str(), registered.signatures[i++].c_str(),
            std::holds_alternative<ErrorProperty>(value),
            &ObjectService::getProperty));
    }
    registered.vtable.push_back(vtableEnd());
    return sd_bus_add_object_vtable(bus, &registered.slot, path.c_str(),
                                    name.c_str(), registered.vtable.data(),
                                    &interface);
}

void ObjectService::unregister(Stored& stored)
{
    for (Registered& registered : stored.registered)
    {
        registered.slot = sd_bus_slot_unref(registered.slot);
    }
    stored.registered.clear();
}

void ObjectService::serve(sd_bus* bus, Service service)
{
    buses[static_cast<std::size_t>(service)] = bus;
    for (auto& [path, stored] : objects[static_cast<std::size_t>(service)])
    {
        // Only an unreal mapper lists a path that is no object path.
        if (sd_bus_object_path_is_valid(path.c_str()) <= 0)
        {
            continue;
        }
        for (auto& [name, interface] : stored.interfaces)
        {
            Registered& registered = stored.registered.emplace_back();
            if (int r =
                    registerInterface(bus, path, name, interface, registered);
                r < 0)
            {
                throw BusError(std::string("sd_bus_add_object_vtable ")
                                   .append(path)
                                   .append(" ")
                                   .append(name),
                               r);
            }
        }
    }
}

bool ObjectService::hasObject(Service service, std::string_view path) const
{
    const auto& index = objects[static_cast<std::size_t>(service)];
    auto found = index.find(path);
    return found != index.end() && !found->second.interfaces.empty();
}

bool ObjectService::hasInterface(Service service, std::string_view path,
                                 std::string_view interface) const
{
    const auto& index = objects[static_cast<std::size_t>(service)];
    auto found = index.find(path);
    return found != index.end() && found->second.interfaces.contains(interface);
}

sd_bus* ObjectService::servingBus(Service service) const
{
    sd_bus* bus = buses[static_cast<std::size_t>(service)];
    if (bus == nullptr)
    {
        throw ControlError(notServedError,
                           "this mpci-sim does not serve " +
                               std::string(serviceName(service)));
    }
    return bus;
}

ObjectService::Stored& ObjectService::existing(Service service,
                                               std::string_view path)
{
    auto& index = objects[static_cast<std::size_t>(service)];
    auto found = index.find(path);
    if (found == index.end() || found->second.interfaces.empty())
    {
        throw ControlError(notFoundError,
                           std::string(serviceName(service)) +
                               " has no object " + std::string(path));
    }
    return found->second;
}

void ObjectService::add(const Object& object)
{
    sd_bus* bus = servingBus(object.service);
    if (hasObject(object.service, object.path))
    {
        throw ControlError(existsError,
                           std::string(serviceName(object.service)) +
                               " already has an object " + object.path);
    }
    auto& index = objects[static_cast<std::size_t>(object.service)];
    Stored& stored = index[object.path];
    stored.interfaces = object.interfaces;
    for (auto& [name, interface] : stored.interfaces)
    {
        Registered& registered = stored.registered.emplace_back();
        if (int r = registerInterface(bus, object.path, name, interface,
                                      registered);
            r < 0)
        {
            unregister(stored);
            index.erase(object.path);
            throw ControlError(
                failedError,
                failure("sd_bus_add_object_vtable " + object.path + " " + name,
                        r));
        }
    }
    if (int r = sd_bus_emit_object_added(bus, object.path.c_str()); r < 0)
    {
        throw ControlError(
            failedError, failure("sd_bus_emit_object_added " + object.path, r));
    }
}

void ObjectService::remove(Service service, const std::string& path)
{
    sd_bus* bus = servingBus(service);
    Stored& stored = existing(service, path);
    // sd-bus names the interfaces from the vtables, so before they go.
    if (int r = sd_bus_emit_object_removed(bus, path.c_str()); r < 0)
    {
        throw ControlError(failedError,
                           failure("sd_bus_emit_object_removed " + path, r));
    }
    unregister(stored);
    objects[static_cast<std::size_t>(service)].erase(path);
}

void ObjectService::set(const SetProperty& change)
{
    sd_bus* bus = servingBus(change.service);
    Stored& stored = existing(change.service, change.path);
    auto interface = stored.interfaces.find(change.interface);
    if (interface == stored.interfaces.end())
    {
        throw ControlError(notFoundError, change.path + " has no interface " +
                                              change.interface);
    }
    auto property = interface->second.find(change.property);
    if (property == interface->second.end())
    {
        throw ControlError(notFoundError,
                           change.interface + " of " + change.path +
                               " has no property " + change.property);
    }
    const auto* old = std::get_if<TypedValue>(&property->second);
    const bool sameType = old != nullptr &&
                          old->signature == change.value.signature;
    property->second = change.value;
    if (!sameType)
    {
        // sd-bus fixes a property's type when it is registered.
        for (Registered& registered : stored.registered)
        {
            if (registered.interface != change.interface)
            {
                continue;
            }
            registered.slot = sd_bus_slot_unref(registered.slot);
            if (int r = registerInterface(bus, change.path, change.interface,
                                          interface->second, registered);
                r < 0)
            {
                throw ControlError(
                    failedError,
                    failure("sd_bus_add_object_vtable " + change.path + " " +
                                change.interface,
                            r));
            }
        }
    }
    if (int r = sd_bus_emit_properties_changed(
            bus, change.path.c_str(), change.interface.c_str(),
            change.property.c_str(), nullptr);
        r < 0)
    {
        throw ControlError(
            failedError,
            failure("sd_bus_emit_properties_changed " + change.path, r));
    }
}

int ObjectService::getProperty(sd_bus* /*bus*/, const char* /*path*/,
                               const char* /*interface*/, const char* property,
                               sd_bus_message* reply, void* userdata,
                               sd_bus_error* error)
{
    const auto* interface = static_cast<const Interface*>(userdata);
    auto found = interface->find(std::string_view(property));
    if (found == interface->end())
    {
        return -ENOENT; // sd-bus only asks for the properties it was given
    }
    if (const auto* failing = std::get_if<ErrorProperty>(&found->second))
    {
        return sd_bus_error_set(
            error, failing->error.name.c_str(),
            failing->error.message ? failing->error.message->c_str() : nullptr);
    }
    return appendValue(reply, std::get<TypedValue>(found->second).value);
}

int ObjectService::answer(Service service, sd_bus_message* message)
{
    const char* path = sd_bus_message_get_path(message);
    if (const auto& fault = managerFaults[static_cast<std::size_t>(service)];
        fault &&
        equals(sd_bus_message_get_interface(message),
               bmc::objectManagerInterface) &&
        equals(sd_bus_message_get_member(message), "GetManagedObjects") &&
        equals(path, objectManagerPath(service)))
    {
        const int r = replyError(message, *fault);
        return r < 0 ? r : 1;
    }
    if (!missingInterface || !equals(sd_bus_message_get_interface(message),
                                     bmc::propertiesInterface))
    {
        return 0;
    }
    const char* member = sd_bus_message_get_member(message);
    const char* interface = nullptr;
    if ((!equals(member, bmc::getMethod) &&
         !equals(member, bmc::getAllMethod)) ||
        sd_bus_message_read_basic(message, 's', &interface) <= 0)
    {
        sd_bus_message_rewind(message, 1);
        return 0;
    }
    sd_bus_message_rewind(message, 1);
    if (!hasObject(service, path) || hasInterface(service, path, interface))
    {
        return 0;
    }
    const int r = replyError(message, *missingInterface);
    return r < 0 ? r : 1;
}

} // namespace mpci::sim
