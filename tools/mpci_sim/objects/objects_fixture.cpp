// SPDX-License-Identifier: Apache-2.0
#include "objects/objects_fixture.hpp"

#include "bmc_names.hpp"
#include "fixture/fixture_error.hpp"
#include "fixture/object_parser.hpp"
#include "fixture/value_parser.hpp"

#include <systemd/sd-bus.h>

namespace mpci::sim
{

using nlohmann::json;
using Pointer = json::json_pointer;

namespace
{

// What a real service cannot have: an object path that is none (only an
// unreal mapper lists it), or an interface the simulator serves itself.
void checkServable(const std::vector<Object>& objects, bool anyPath,
                   const Pointer& where)
{
    for (std::size_t i = 0; i < objects.size(); ++i)
    {
        // The index `i` goes into the error's JSON pointer, so it has to equal the entry's
        // position in the "objects" array. That holds because entries are appended in array order
        // to a list that starts out empty.
        const Object& object = objects[i];
        // sd_bus_object_path_is_valid() returns a positive value only for a well-formed path, so
        // zero counts as invalid here.
        if (!anyPath && sd_bus_object_path_is_valid(object.path.c_str()) <= 0)
        {
            throw FixtureError(where / i / "path",
                               jsonQuoted(object.path) +
                                   " is not an object path, so no service "
                                   "can have it; only an unreal mapper "
                                   "(\"unreal\": {\"mapperOrder\": "
                                   "\"fixture\"}) lists it");
        }
        // Path and interface must both match. An object at bmc::mapperPath that carries only other
        // interfaces passes, and so does bmc::mapperInterface at another path.
        const bool own =
            (object.service == Service::mapper &&
             object.path == bmc::mapperPath &&
             object.interfaces.contains(bmc::mapperInterface)) ||
            (object.service == Service::mctp && object.path == bmc::mctpPath &&
             object.interfaces.contains(bmc::mctpInterface));
        if (own)
        {
            throw FixtureError(where / i / "interfaces",
                               "mpci-sim serves this interface itself");
        }
    }
}

} // namespace

void parseObjectsFixture(const json& entry, const Pointer& where, bool anyPath,
                         ObjectsFixture& objects)
{
    // The type check comes first because the loop indexes `entry` as an array.
    requireType(entry, where, json::value_t::array, "an array of objects");
    for (std::size_t i = 0; i < entry.size(); ++i)
    {
        objects.objects.push_back(parseObject(entry[i], where / i));
    }
    // Checks the whole list, not just the entries added by this call, so a second call on the same
    // `objects` would report shifted indexes.
    checkServable(objects.objects, anyPath, where);
}

void parseManagerFaults(const json& entry, const Pointer& where,
                        ObjectsFixture& objects)
{
    requireType(entry, where, json::value_t::object,
                "an object of service names");
    for (const auto& [name, fault] : entry.items())
    {
        const Pointer at = where / name;
        // parseService() takes a JSON value, as parseAbsent() hands it one, so the member name is
        // wrapped in a JSON string first.
        const Service service = parseService(json(name), at);
        // The fault replaces the answer of an object manager, so a service whose manager path is
        // empty has nothing to apply it to.
        if (objectManagerPath(service).empty())
        {
            throw FixtureError(at, jsonQuoted(name) + " has no object manager");
        }
        requireType(fault, at, json::value_t::object,
                    "{\"error\", \"message\"}");
        checkMembers(fault, at, {"error", "message"});
        // Only "error" is mandatory; "message" is allowed but not demanded here.
        requireMember(fault, at, "error");
        // The enum value is the array index. Services the fixture does not name keep an empty
        // optional.
        objects.managerFaults[static_cast<std::size_t>(service)] =
            parseErrorReply(fault, at);
    }
}

void parseObjectsUnreal(const json& entry, const Pointer& where,
                        ObjectsFixture& objects)
{
    // Without this member `missingInterface` stays empty. The other members of "unreal" are passed
    // over, since parseUnreal() has already checked their names.
    if (auto missing = entry.find("missingInterface"); missing != entry.end())
    {
        const Pointer at = where / "missingInterface";
        requireType(*missing, at, json::value_t::object,
                    "{\"error\", \"message\"}");
        checkMembers(*missing, at, {"error", "message"});
        requireMember(*missing, at, "error");
        objects.missingInterface = parseErrorReply(*missing, at);
    }
}

} // namespace mpci::sim
