// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "fixture/timeline.hpp"
#include "objects/objects_fixture.hpp"

#include <systemd/sd-bus.h>

#include <array>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mpci::sim
{

// Serves the objects of the services through sd-bus object vtables, so that
// sd-bus answers Introspect, Properties.Get/GetAll/Set, Peer and every
// dispatch error itself, as it does for any sdbusplus daemon. Objects start
// as the fixture has them and change at run time, with the signals a real
// service emits.
class ObjectService
{
  public:
    explicit ObjectService(const ObjectsFixture& fixture);
    ~ObjectService();
    ObjectService(const ObjectService&) = delete;
    ObjectService& operator=(const ObjectService&) = delete;

    // Registers the objects of `service` on `bus`; throws BusError.
    void serve(sd_bus* bus, Service service);

    // Whether `service` has an object at `path` (with any interface), and
    // whether that object has `interface`.
    bool hasObject(Service service, std::string_view path) const;
    bool hasInterface(Service service, std::string_view path,
                      std::string_view interface) const;

    // Gives the fixture's unreal answer to a Get or GetAll of an interface
    // that an object of `service` lacks: 1 once answered, 0 when `message`
    // is no such call (sd-bus dispatches it), or a negative errno.
    int answer(Service service, sd_bus_message* message);

    // Each throws ControlError. add() and remove() emit InterfacesAdded and
    // InterfacesRemoved from the service's object manager (with every
    // interface of the object, as sd-bus does), set() PropertiesChanged
    // from the object.
    void add(const Object& object);
    void remove(Service service, const std::string& path);
    void set(const SetProperty& change);

  private:
    // One interface as sd-bus serves it: the vtable points at the property
    // names (keys of the stored interface) and at `signatures`.
    struct Registered
    {
        std::string interface;
        std::vector<std::string> signatures;
        std::vector<sd_bus_vtable> vtable;
        sd_bus_slot* slot = nullptr;
    };

    struct Stored
    {
        std::map<std::string, Interface, std::less<>> interfaces;
        std::list<Registered> registered;
    };

    static int getProperty(sd_bus* bus, const char* path, const char* interface,
                           const char* property, sd_bus_message* reply,
                           void* userdata, sd_bus_error* error);
    // Returns 0 or a negative errno; `registered` keeps what sd-bus uses.
    static int registerInterface(sd_bus* bus, const std::string& path,
                                 const std::string& name, Interface& interface,
                                 Registered& registered);
    static void unregister(Stored& stored);
    sd_bus* servingBus(Service service) const;
    Stored& existing(Service service, std::string_view path);

    // Per service and path, the interfaces of the object: where a fixture
    // gives a path several times, the first entry with an interface
    // supplies it.
    std::array<std::map<std::string, Stored, std::less<>>, serviceCount>
        objects;
    std::array<sd_bus*, serviceCount> buses{};
    std::optional<ErrorReply> missingInterface;
    std::array<std::optional<ErrorReply>, serviceCount> managerFaults;
};

} // namespace mpci::sim
