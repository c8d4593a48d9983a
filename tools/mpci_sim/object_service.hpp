// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "fixture.hpp"

#include <systemd/sd-bus.h>

#include <array>
#include <list>
#include <map>
#include <string_view>
#include <vector>

namespace mpci::sim
{

// Serves the fixture's objects of one service through sd-bus object vtables,
// so that sd-bus answers Introspect, Properties.Get/GetAll/Set, Peer and
// every dispatch error itself, as it does for any sdbusplus daemon.
class ObjectService
{
  public:
    explicit ObjectService(const Fixture& fixture);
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

  private:
    static int getProperty(sd_bus* bus, const char* path, const char* interface,
                           const char* property, sd_bus_message* reply,
                           void* userdata, sd_bus_error* error);

    // Per service and path, the interfaces of the object: where a path is
    // given several times, the first entry with an interface supplies it.
    using Interfaces = std::map<std::string_view, const Interface*>;
    std::array<std::map<std::string_view, Interfaces, std::less<>>,
               serviceCount>
        objects;
    // sd-bus keeps pointers into the vtables for as long as they are served.
    std::list<std::vector<sd_bus_vtable>> vtables;
    std::vector<sd_bus_slot*> slots;
};

} // namespace mpci::sim
