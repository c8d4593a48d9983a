// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "fixture/value.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace mpci::sim
{

// Replaces the mapper's answer for one subtree: an error, or a reply with
// these arguments instead of the path array.
using MapperFault = std::variant<ErrorReply, std::vector<TypedValue>>;

// How long the simulated mapper takes, by default, to follow an
// InterfacesAdded or InterfacesRemoved.
inline constexpr std::uint32_t defaultMapperLagMs = 5;

// The mapper's part of a fixture: its "mapper" member and its members of
// "unreal".
struct MapperFixture
{
    std::map<std::string, MapperFault, std::less<>> faults;
    std::uint32_t lagMs = defaultMapperLagMs;

    // Behaviour a real mapper never shows, for tests that need it; each is
    // off unless the fixture's "unreal" object asks for it.
    //
    // Replies list the fixture's matching objects as written: fixture
    // order, duplicates kept, also paths that are no object path.
    bool fixtureOrder = false;
    // A subtree the mapper does not know answers an empty array.
    bool unknownSubtreeEmpty = false;
    // The mapper lists objects of services that are not on the bus.
    bool listsAbsent = false;
};

// Each throws FixtureError naming the member at fault.

// Reads the fixture's "mapper" member into `mapper`.
void parseMapperFixture(const nlohmann::json& entry,
                        const nlohmann::json::json_pointer& where,
                        MapperFixture& mapper);

// Reads the mapper's members of the fixture's "unreal" object (`entry`,
// whose members are checked by its reader).
void parseMapperUnreal(const nlohmann::json& entry,
                       const nlohmann::json::json_pointer& where,
                       MapperFixture& mapper);

} // namespace mpci::sim
