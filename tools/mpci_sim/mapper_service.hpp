// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "fixture.hpp"

#include <systemd/sd-bus.h>

#include <array>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace mpci::sim
{

// Serves xyz.openbmc_project.ObjectMapper at its object path:
// GetSubTreePaths over the objects of the services that are on the bus, by
// the real mapper's rules (or as the fixture's "unreal" settings ask).
class MapperService
{
  public:
    explicit MapperService(const Fixture& fixture);
    ~MapperService();
    MapperService(const MapperService&) = delete;
    MapperService& operator=(const MapperService&) = delete;

    // Registers the mapper on `bus` and starts following which services own
    // their names; throws BusError.
    void serve(sd_bus* bus);

    // Answers `call` when it is a well-formed GetSubTreePaths call: 1 once
    // answered, 0 when it is none (sd-bus dispatches it), or a negative errno.
    int answer(sd_bus_message* call);

  private:
    // What the real mapper learns by introspecting one path of a service:
    // an object or a node above one, and its interfaces.
    struct Node
    {
        std::array<bool, serviceCount> present{};
        std::array<std::set<std::string_view>, serviceCount> interfaces;
    };

    static int onGetSubTreePaths(sd_bus_message* call, void* userdata,
                                 sd_bus_error* error);
    static int onNameOwnerChanged(sd_bus_message* signal, void* userdata,
                                  sd_bus_error* error);
    int getSubTreePaths(sd_bus_message* call);
    bool visible(Service service) const;
    bool known(std::string_view subtree) const;
    bool wantedBy(const Node& node) const;
    void addNode(std::string_view path, Service service,
                 const std::vector<std::string_view>& interfaces);
    int appendSorted(sd_bus_message* reply, std::string_view subtree,
                     std::int32_t depth);
    int appendInFixtureOrder(sd_bus_message* reply, std::string_view subtree,
                             std::int32_t depth);

    const Fixture& fixture;
    // Every path the mapper knows, sorted byte-wise as its reply is.
    std::map<std::string, Node, std::less<>> nodes;
    std::array<bool, serviceCount> onBus{};
    // The interfaces of the call being answered; kept to reuse its storage.
    std::vector<std::string_view> wanted;
    std::vector<sd_bus_slot*> slots;
};

} // namespace mpci::sim
