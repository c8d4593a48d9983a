// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "fixture.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace mpci::sim
{

// The longest delay a fixture may ask for: an hour.
inline constexpr std::uint64_t maxDelayMs = 3600ULL * 1000;

// The parts of the fixture format that fixtures, timelines and control
// calls share. Each throws FixtureError naming `where` when the JSON does
// not fit.

const nlohmann::json& requireType(
    const nlohmann::json& value, const nlohmann::json::json_pointer& where,
    nlohmann::json::value_t type, const char* what);

const std::string& requireString(const nlohmann::json& value,
                                 const nlohmann::json::json_pointer& where);

// An integer from 0 to `max`.
std::uint64_t requireCount(const nlohmann::json& value,
                           const nlohmann::json::json_pointer& where,
                           std::uint64_t max);

Service parseService(const nlohmann::json& value,
                     const nlohmann::json::json_pointer& where);

std::string parseErrorName(const nlohmann::json& value,
                           const nlohmann::json::json_pointer& where);

// {"error": NAME, "message": TEXT}, message optional.
ErrorReply parseErrorReply(const nlohmann::json& entry,
                           const nlohmann::json::json_pointer& where);

// A typed value, or {"error", "message", "type"}.
Property parseProperty(const nlohmann::json& entry,
                       const nlohmann::json::json_pointer& where);

// {"service", "path", "interfaces"}.
Object parseObject(const nlohmann::json& entry,
                   const nlohmann::json::json_pointer& where);

// A string that is a D-Bus object path.
std::string parseObjectPath(const nlohmann::json& value,
                            const nlohmann::json::json_pointer& where);

// Throws FixtureError (at `where`) unless `object` can come and go at run
// time: a valid path strictly below its service's object manager, which
// announces it, and at least one interface.
void checkAnnounced(const Object& object,
                    const nlohmann::json::json_pointer& where);

// Throws FixtureError (at `where`) unless `path` lies strictly below the
// object manager of `service`.
void checkBelowManager(Service service, const std::string& path,
                       const nlohmann::json::json_pointer& where);

} // namespace mpci::sim
