// SPDX-License-Identifier: Apache-2.0
#include "mapper/mapper_fixture.hpp"

#include "fixture/fixture_error.hpp"
#include "fixture/object_parser.hpp"
#include "fixture/value_parser.hpp"

namespace mpci::sim
{

using nlohmann::json;
using Pointer = json::json_pointer;

// Turns the mapper's part of a fixture from parsed JSON into a MapperFixture: one function reads
// the "mapper" member, the other the mapper's switches in "unreal". Both write just the fields
// whose members are present, so the struct's defaults stand for what is left out. Each value is
// checked together with its JSON pointer, which lets an error name the exact place. A throw midway
// leaves the fields read before it set in the caller's struct.
void parseMapperFixture(const json& entry, const Pointer& where,
                        MapperFixture& mapper)
{
    requireType(entry, where, json::value_t::object, "an object");
    checkMembers(entry, where, {"faults", "lagMs"});
    if (auto lag = entry.find("lagMs"); lag != entry.end())
    {
        // The narrowing to 32 bits relies on requireCount() holding the value to maxDelayMs.
        mapper.lagMs = static_cast<std::uint32_t>(
            requireCount(*lag, where / "lagMs", maxDelayMs));
    }
    auto faults = entry.find("faults");
    if (faults == entry.end())
    {
        return;
    }
    requireType(*faults, where / "faults", json::value_t::object,
                "an object of subtree faults");
    for (const auto& [subtree, fault] : faults->items())
    {
        const Pointer at = where / "faults" / subtree;
        requireType(fault, at, json::value_t::object,
                    "{\"error\", \"message\"} or {\"reply\"}");
        // The presence of "error" picks the form. An entry with both "error" and "reply" lands
        // here, where the member list has no "reply".
        if (fault.contains("error"))
        {
            checkMembers(fault, at, {"error", "message"});
            mapper.faults.emplace(subtree, parseErrorReply(fault, at));
            continue;
        }
        checkMembers(fault, at, {"reply"});
        const json& reply = requireMember(fault, at, "reply");
        // An array gives one reply argument per element; a single typed value becomes a list of
        // one, so the service handles both alike.
        mapper.faults.emplace(subtree,
                              reply.is_array()
                                  ? parseTypedValues(reply, at / "reply")
                                  : std::vector<TypedValue>{
                                        parseTypedValue(reply, at / "reply")});
    }
}

void parseMapperUnreal(const json& entry, const Pointer& where,
                       MapperFixture& mapper)
{
    if (auto order = entry.find("mapperOrder"); order != entry.end())
    {
        const std::string& mode = requireString(*order, where / "mapperOrder");
        if (mode != "fixture" && mode != "sorted")
        {
            throw FixtureError(where / "mapperOrder",
                               "mapperOrder must be \"fixture\" or "
                               "\"sorted\", not " +
                                   jsonQuoted(mode));
        }
        // The check above leaves two possible modes, so one comparison settles the flag.
        mapper.fixtureOrder = mode == "fixture";
    }
    if (auto unknown = entry.find("mapperUnknownSubtree");
        unknown != entry.end())
    {
        const std::string& mode =
            requireString(*unknown, where / "mapperUnknownSubtree");
        if (mode != "empty" && mode != "error")
        {
            throw FixtureError(where / "mapperUnknownSubtree",
                               "mapperUnknownSubtree must be \"empty\" or "
                               "\"error\", not " +
                                   jsonQuoted(mode));
        }
        mapper.unknownSubtreeEmpty = mode == "empty";
    }
    if (auto absent = entry.find("mapperListsAbsent"); absent != entry.end())
    {
        mapper.listsAbsent =
            requireType(*absent, where / "mapperListsAbsent",
                        json::value_t::boolean, "true or false")
                .get<bool>();
    }
}

} // namespace mpci::sim
