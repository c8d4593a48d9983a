// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "fixture/services.hpp"
#include "fixture/timeline.hpp"
#include "mapper/mapper_fixture.hpp"
#include "mctp/mctp_fixture.hpp"
#include "objects/objects_fixture.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <string>

namespace mpci::sim
{

// The simulated board a fixture describes: each service's part of it.
struct Board
{
    std::array<bool, serviceCount> absent{};
    ObjectsFixture objects;
    MapperFixture mapper;
    MctpFixture mctp;
    Timelines timelines;
};

// Builds a board from a fixture's JSON form; throws FixtureError on any
// member that does not fit the format.
Board parseBoard(const nlohmann::json& json);

// Reads the fixture `file`; throws FixtureFileError.
Board loadBoard(const std::string& file);

} // namespace mpci::sim
