// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "value.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace mpci::sim
{

// Converts `entry` to a value of the single complete type `signature`, or
// throws FixtureError naming `where` when it does not fit the type.
Value parseValue(std::string_view signature, const nlohmann::json& entry,
                 const nlohmann::json::json_pointer& where);

// Reads {"type": SIGNATURE, "value": JSON}. Values nested deeper than D-Bus
// allows (32 arrays, 32 structures, 64 levels with variants) are refused.
TypedValue parseTypedValue(const nlohmann::json& entry,
                           const nlohmann::json::json_pointer& where);

// Reads an array of {"type", "value"} objects.
std::vector<TypedValue> parseTypedValues(
    const nlohmann::json& entry, const nlohmann::json::json_pointer& where);

// A string for an error line, quoted as JSON and shortened when long.
std::string jsonQuoted(std::string_view text);

// A JSON value for an error line: containers only shortened, never whole.
std::string describe(const nlohmann::json& value);

// A "type" member: one single complete D-Bus type.
std::string parseSingleType(const nlohmann::json& type,
                            const nlohmann::json::json_pointer& where);

// Throws FixtureError when `object` has a member not in `allowed`.
void checkMembers(const nlohmann::json& object,
                  const nlohmann::json::json_pointer& where,
                  std::initializer_list<std::string_view> allowed);

const nlohmann::json& requireMember(const nlohmann::json& object,
                                    const nlohmann::json::json_pointer& where,
                                    const char* name);

} // namespace mpci::sim
