// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "fixture/object.hpp"
#include "fixture/services.hpp"
#include "fixture/value.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <vector>

namespace mpci::sim
{

// The object services' part of a fixture: its "objects" and the member of
// "unreal" that changes how the services answer.
struct ObjectsFixture
{
    std::vector<Object> objects;
    // Behaviour a real service never shows, unless the fixture's "unreal"
    // object asks for it: Get and GetAll of an interface an object lacks
    // answer this error.
    std::optional<ErrorReply> missingInterface;
    // Per service: GetManagedObjects of its object manager answers this
    // error, as a daemon built without an ObjectManager answers
    // UnknownMethod.
    std::array<std::optional<ErrorReply>, serviceCount> managerFaults;
};

// Each throws FixtureError naming the member at fault.

// Reads the fixture's "objects" array into `objects`. Only with `anyPath`
// (a mapper that lists paths as written) may a path be no object path.
void parseObjectsFixture(const nlohmann::json& entry,
                         const nlohmann::json::json_pointer& where,
                         bool anyPath, ObjectsFixture& objects);

// Reads the fixture's "managerFaults" object: service name to
// {"error", "message"}.
void parseManagerFaults(const nlohmann::json& entry,
                        const nlohmann::json::json_pointer& where,
                        ObjectsFixture& objects);

// Reads the object services' member of the fixture's "unreal" object
// (`entry`, whose members are checked by its reader).
void parseObjectsUnreal(const nlohmann::json& entry,
                        const nlohmann::json::json_pointer& where,
                        ObjectsFixture& objects);

} // namespace mpci::sim
