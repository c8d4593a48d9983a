// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "fixture.hpp"

#include <systemd/sd-bus.h>

#include <array>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mpci::sim
{

// Serves org.freedesktop.DBus.Properties for the fixture's objects.
class ObjectService
{
  public:
    explicit ObjectService(const Fixture& fixture);

    // Replies to a Properties call addressed to `service`.
    int handle(Service service, sd_bus_message* call);

    // Whether the fixture has an object at `path` for `service`.
    bool hasObject(Service service, std::string_view path) const;

  private:
    int get(const std::vector<const Object*>& entries, sd_bus_message* call);
    int getAll(const std::vector<const Object*>& entries, sd_bus_message* call);

    // Per service, the fixture's entries for each path in fixture order. The
    // keys point into the fixture, so lookups allocate nothing.
    std::array<std::unordered_map<std::string_view, std::vector<const Object*>>,
               serviceCount>
        byPath;
};

} // namespace mpci::sim
