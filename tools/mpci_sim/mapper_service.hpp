// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "fixture.hpp"

#include <systemd/sd-bus.h>

#include <string_view>
#include <vector>

namespace mpci::sim
{

// Serves xyz.openbmc_project.ObjectMapper at its object path: GetSubTreePaths
// over the fixture's objects of every service.
class MapperService
{
  public:
    explicit MapperService(const Fixture& fixture);

    int handle(sd_bus_message* call);

  private:
    int getSubTreePaths(sd_bus_message* call);
    bool matches(const Object& object, std::string_view subtree,
                 std::int32_t depth) const;

    const Fixture& fixture;
    // The interfaces of the call being answered; kept to reuse its storage.
    std::vector<std::string_view> wanted;
};

} // namespace mpci::sim
