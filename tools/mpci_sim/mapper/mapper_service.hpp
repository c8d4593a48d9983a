// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "fixture/object.hpp"
#include "mapper/mapper_fixture.hpp"

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace mpci::sim
{

// Serves xyz.openbmc_project.ObjectMapper at its object path:
// GetSubTreePaths over the objects of the services that are on the bus, by
// the real mapper's rules (or as the fixture's "unreal" settings ask). It
// knows the fixture's objects from the start and follows the services as
// the real mapper does: their names, at once, and their InterfacesAdded and
// InterfacesRemoved, the fixture's lag after each arrives.
class MapperService
{
  public:
    // `objects` are the fixture's objects of all services; `controlName`
    // is the simulator's control service, whose object the real mapper
    // lists too.
    MapperService(const MapperFixture& fixture,
                  const std::vector<Object>& objects, sd_event* event,
                  std::string controlName);
    ~MapperService();
    MapperService(const MapperService&) = delete;
    MapperService& operator=(const MapperService&) = delete;

    // Registers the mapper on `bus` and starts following the services;
    // throws BusError.
    void serve(sd_bus* bus);

    // Answers `call` when it is a well-formed GetSubTreePaths call: 1 once
    // answered, 0 when it is none (sd-bus dispatches it), or a negative errno.
    int answer(sd_bus_message* call);

  private:
    // The three services, then the control service.
    static constexpr std::size_t sourceCount = serviceCount + 1;
    static constexpr std::size_t controlSource = serviceCount;

    using Names = std::set<std::string, std::less<>>;

    // What the real mapper holds for one path: per service that has it,
    // the interfaces it implements there.
    struct Node
    {
        std::array<bool, sourceCount> present{};
        std::array<Names, sourceCount> interfaces;
    };

    // An InterfacesAdded or InterfacesRemoved waiting for the lag, or
    // (introspection) the reading of a service that came on the bus.
    struct Change
    {
        std::uint64_t dueUs;
        std::size_t source;
        bool added;
        std::string path;
        std::vector<std::string> interfaces;
        bool introspection = false;
    };

    static int onGetSubTreePaths(sd_bus_message* call, void* userdata,
                                 sd_bus_error* error);
    static int onNameOwnerChanged(sd_bus_message* signal, void* userdata,
                                  sd_bus_error* error);
    static int onInterfacesChanged(sd_bus_message* signal, void* userdata,
                                   sd_bus_error* error);
    static int onLag(sd_event_source* source, std::uint64_t usec,
                     void* userdata);
    int getSubTreePaths(sd_bus_message* call);
    std::size_t sourceOf(std::string_view name) const;
    void followSignals(sd_bus* bus);
    void interfacesChanged(sd_bus_message* signal);
    void applyDue(std::uint64_t nowUs);
    void apply(const Change& change);
    void schedule(Change change);
    void introspected(std::size_t source);
    bool visible(std::size_t source) const;
    bool known(std::string_view subtree) const;
    bool wantedBy(const Node& node) const;
    void addNode(std::string_view path, std::size_t source,
                 const std::vector<std::string_view>& interfaces);
    void removeInterfaces(const std::string& path, std::size_t source,
                          const std::vector<std::string>& interfaces);
    void pruneParents(const std::string& path, std::size_t source);
    int appendSorted(sd_bus_message* reply, std::string_view subtree,
                     std::int32_t depth);
    int appendInFixtureOrder(sd_bus_message* reply, std::string_view subtree,
                             std::int32_t depth);

    const MapperFixture& fixture;
    const std::vector<Object>& objects;
    sd_event* event;
    std::array<std::string, sourceCount> names;
    // Every path the mapper knows, sorted byte-wise as its reply is.
    std::map<std::string, Node, std::less<>> nodes;
    // Whether the mapper lists each service's objects: once the service is
    // on the bus and the mapper has read it.
    std::array<bool, sourceCount> onBus{};
    // Whether each well-known name has an owner now.
    std::array<bool, sourceCount> owned{};
    // Whether each has had one since the mapper started.
    std::array<bool, sourceCount> taken{};
    sd_bus* bus = nullptr;
    // The unique names that have owned each well-known name: a service
    // that gave up its name but kept its connection is still followed, so
    // that the mapper knows its objects as they are when it comes back.
    std::map<std::string, std::size_t, std::less<>> owners;
    std::deque<Change> pending;
    sd_event_source* lagTimer = nullptr;
    // The interfaces of the call being answered; kept to reuse its storage.
    std::vector<std::string_view> wanted;
    std::vector<sd_bus_slot*> slots;
};

} // namespace mpci::sim
