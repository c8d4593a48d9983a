// SPDX-License-Identifier: Apache-2.0
#include "object_service.hpp"

#include "bus_error.hpp"
#include "value_writer.hpp"

namespace mpci::sim
{

namespace
{

// Publishes the fixture's objects on D-Bus and changes them while they are served. The constructor
// indexes them by service and path, serve() remembers the service's bus and registers one sd-bus
// vtable per interface, and add(), remove() and set() need that bus, so they throw until serve()
// has run for the service. sd-bus answers reads by calling getProperty() with a pointer to the
// stored interface, so a new value shows at once and only a change of type needs a new
// registration. sd-bus keeps pointers into the stored names, signatures and vtables, which
// therefore have to outlive their slots.
sd_bus_vtable vtableStart()
{
    return SD_BUS_VTABLE_START(0);
}

// sd-bus walks a vtable until it meets this entry, so it has to come last.
sd_bus_vtable vtableEnd()
{
    return SD_BUS_VTABLE_END;
}

sd_bus_vtable readOnlyProperty(const char* name, const char* signature,
                               sd_bus_property_get_t getter)
{
    return SD_BUS_PROPERTY(name, signature, getter, 0,
                           SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE);
}

// Failing properties have a signature too, since sd-bus wants a type for each vtable property
// whether or not its Get succeeds.
const std::string& propertySignature(const Property& property)
{
    if (const auto* error = std::get_if<ErrorProperty>(&property))
    {
        return error->signature;
    }
    return std::get<TypedValue>(property).signature;
}

} // namespace

ObjectService::ObjectService(const Fixture& fixture)
{
    for (const Object& object : fixture.objects)
    {
        Interfaces& interfaces =
            objects[static_cast<std::size_t>(object.service)][object.path];
        for (const auto& [name, interface] : object.interfaces)
        {
            interfaces.emplace(name, &interface); // the first entry wins
        }
    }
}

ObjectService::~ObjectService()
{
    for (sd_bus_slot* slot : slots)
    {
        sd_bus_slot_unref(slot);
    }
}

void ObjectService::serve(sd_bus* bus, Service service)
{
    for (const auto& [path, interfaces] :
         objects[static_cast<std::size_t>(service)])
    {
        // Only an unreal mapper lists a path that is no object path.
        if (sd_bus_object_path_is_valid(path.data()) <= 0)
        {
            continue;
        }
        for (const auto& [name, interface] : interfaces)
        {
            std::vector<sd_bus_vtable>& vtable = vtables.emplace_back();
            vtable.push_back(vtableStart());
            for (const auto& [property, value] : *interface)
            {
                vtable.push_back(readOnlyProperty(
                    property.c_str(), propertySignature(value).c_str(),
                    &ObjectService::getProperty));
            }
            vtable.push_back(vtableEnd());
            sd_bus_slot* slot = nullptr;
            // The keys point into the fixture's strings, which end in NUL.
            const int r = sd_bus_add_object_vtable(
                bus, &slot, path.data(), name.data(), vtable.data(),
                const_cast<Interface*>(interface));
            if (r < 0)
            {
                throw BusError("sd_bus_add_object_vtable " + std::string(path) +
                                   " " + std::string(name),
                               r);
            }
            slots.push_back(slot);
        }
    }
}

bool ObjectService::hasObject(Service service, std::string_view path) const
{
    return objects[static_cast<std::size_t>(service)].contains(path);
}

bool ObjectService::hasInterface(Service service, std::string_view path,
                                 std::string_view interface) const
{
    const auto& index = objects[static_cast<std::size_t>(service)];
    auto found = index.find(path);
    return found != index.end() && found->second.contains(interface);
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
        // sd_bus_error_set() fills `error` and returns a matching negative errno, which makes
        // sd-bus answer the Get with the fixture's error. A fixture without a message passes null.
        return sd_bus_error_set(
            error, failing->error.name.c_str(),
            failing->error.message ? failing->error.message->c_str() : nullptr);
    }
    return appendValue(reply, std::get<TypedValue>(found->second).value);
}

} // namespace mpci::sim
