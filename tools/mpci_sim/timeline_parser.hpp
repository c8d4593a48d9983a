// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "fixture.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <string>

namespace mpci::sim
{

// Reads the fixture's "timelines": {NAME: {"start", "events"}}; throws
// FixtureError naming the member at fault.
std::map<std::string, Timeline, std::less<>> parseTimelines(
    const nlohmann::json& entry, const nlohmann::json::json_pointer& where);

} // namespace mpci::sim
