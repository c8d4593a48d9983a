// SPDX-License-Identifier: Apache-2.0
#include "object_parser.hpp"

#include "fixture_error.hpp"
#include "value_parser.hpp"

#include <systemd/sd-bus.h>

namespace mpci::sim
{

using nlohmann::json;
using Pointer = json::json_pointer;

// Turns pieces of fixture JSON into the simulator's own types and refuses what does not fit with a
// FixtureError that carries the JSON pointer of the offending value. Callers pass in `where`, and
// the parsers extend it with member names as they descend, so an error points at the innermost
// misfit. The small require functions check a value and hand it back; parseProperty and
// parseObject build on them and leave the judging of names to sd-bus's validators. parseObject
// accepts paths that D-Bus would refuse, so an object that comes and goes at run time has to pass
// checkAnnounced as well.
const json& requireType(const json& value, const Pointer& where,
                        json::value_t type, const char* what)
{
    const bool fits =
        value.type() == type ||
        (type == json::value_t::number_unsigned && value.is_number_unsigned());
    if (!fits)
    {
        throw FixtureError(where, std::string("expected ") + what + ", not " +
                                      describe(value));
    }
    return value;
}

// The reference points into `value`, so it holds only as long as that JSON does; a caller that
// keeps the string has to copy it.
const std::string& requireString(const json& value, const Pointer& where)
{
    return requireType(value, where, json::value_t::string, "a string")
        .get_ref<const std::string&>();
}

std::uint64_t requireCount(const json& value, const Pointer& where,
                           std::uint64_t max)
{
    // Negative numbers and fractions in JSON text fail the first test, as nlohmann::json stores
    // them as other number types; even 5.0 is a float there and is refused. `max` itself is
    // allowed: with maxDelayMs, 3600000 passes and 3600001 throws.
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > max)
    {
        throw FixtureError(where, "expected an integer from 0 to " +
                                      std::to_string(max) + ", not " +
                                      describe(value));
    }
    return value.get<std::uint64_t>();
}

Service parseService(const json& value, const Pointer& where)
{
    const std::string& name = requireString(value, where);
    if (auto service = serviceByName(name))
    {
        return *service;
    }
    std::string list;
    for (std::string_view known : serviceNames)
    {
        list += (list.empty() ? "" : ", ") + std::string(known);
    }
    throw FixtureError(where, jsonQuoted(name) +
                                  " is not a simulated service (" + list + ")");
}

std::string parseErrorName(const json& value, const Pointer& where)
{
    const std::string& name = requireString(value, where);
    // D-Bus error names follow the grammar of interface names, so that validator serves here. It
    // returns 0 for a bad name and a negative errno when it fails; `<= 0` refuses both.
    if (sd_bus_interface_name_is_valid(name.c_str()) <= 0)
    {
        throw FixtureError(where,
                           jsonQuoted(name) + " is not a D-Bus error name");
    }
    return name;
}

// {"error": NAME, "message": TEXT}, message optional.
ErrorReply parseErrorReply(const json& entry, const Pointer& where)
{
    ErrorReply error;
    // at() throws nlohmann's own exception, not a FixtureError, when "error" is absent, so a
    // caller has to look for the member first, as parseProperty does.
    error.name = parseErrorName(entry.at("error"), where / "error");
    if (auto message = entry.find("message"); message != entry.end())
    {
        error.message = requireString(*message, where / "message");
    }
    return error;
}

Property parseProperty(const json& entry, const Pointer& where)
{
    requireType(entry, where, json::value_t::object,
                "{\"type\", \"value\"} or {\"error\", \"message\"}");
    // The presence of "error" picks the form: with it the entry describes a property whose Get
    // fails, without it a typed value.
    if (entry.contains("error"))
    {
        checkMembers(entry, where, {"error", "message", "type"});
        // A failing property still needs a type for its vtable entry; "s" stands unless "type"
        // gives another.
        ErrorProperty property{parseErrorReply(entry, where), "s"};
        if (auto type = entry.find("type"); type != entry.end())
        {
            property.signature = parseSingleType(*type, where / "type");
        }
        return property;
    }
    return parseTypedValue(entry, where);
}

Object parseObject(const json& entry, const Pointer& where)
{
    requireType(entry, where, json::value_t::object, "an object");
    checkMembers(entry, where, {"service", "path", "interfaces"});
    Object object;
    object.service =
        parseService(requireMember(entry, where, "service"), where / "service");
    object.path =
        requireString(requireMember(entry, where, "path"), where / "path");
    // The mapper answers paths as strings, so a fixture may list paths that
    // are no valid object path (no Get can be addressed to those).
    if (object.path.empty() || object.path.find('\0') != std::string::npos)
    {
        throw FixtureError(where / "path",
                           "a path must be a non-empty string without NUL");
    }
    const auto& interfaces = requireType(
        requireMember(entry, where, "interfaces"), where / "interfaces",
        json::value_t::object, "an object of interfaces");
    for (const auto& [name, properties] : interfaces.items())
    {
        const Pointer at = where / "interfaces" / name;
        if (sd_bus_interface_name_is_valid(name.c_str()) <= 0)
        {
            throw FixtureError(
                at, jsonQuoted(name) + " is not a D-Bus interface name",
                JsonPart::key);
        }
        requireType(properties, at, json::value_t::object,
                    "an object of properties");
        // operator[] creates the entry even if the loop below adds nothing, so an interface given
        // as {} still exists on the object.
        Interface& interface = object.interfaces[name];
        for (const auto& [property, value] : properties.items())
        {
            if (sd_bus_member_name_is_valid(property.c_str()) <= 0)
            {
                throw FixtureError(
                    at / property,
                    jsonQuoted(property) + " is not a D-Bus property name",
                    JsonPart::key);
            }
            interface.emplace(property, parseProperty(value, at / property));
        }
    }
    return object;
}

// Stricter than the path in parseObject, which takes any non-empty string without NUL: here sd-bus
// has to accept it.
std::string parseObjectPath(const json& value, const Pointer& where)
{
    const std::string& path = requireString(value, where);
    if (sd_bus_object_path_is_valid(path.c_str()) <= 0)
    {
        throw FixtureError(where,
                           jsonQuoted(path) + " is not a D-Bus object path");
    }
    return path;
}

void checkBelowManager(Service service, const std::string& path,
                       const Pointer& where)
{
    const std::string_view manager = objectManagerPath(service);
    if (manager.empty())
    {
        throw FixtureError(where, std::string(serviceName(service)) +
                                      " has no objects that come and go");
    }
    // The size test comes first because it keeps the index in range and rules out a bare trailing
    // slash. With the manager "/a", "/a/b" passes (4 > 3), "/a/" is too short, and "/ab/c" fails
    // as its character 2 is 'b' and not '/'.
    const bool below = path.size() > manager.size() + 1 &&
                       path.starts_with(manager) && path[manager.size()] == '/';
    if (!below)
    {
        throw FixtureError(
            where, jsonQuoted(path) + " is not below the object manager of " +
                       std::string(serviceName(service)) + " (" +
                       std::string(manager) + ")");
    }
}

void checkAnnounced(const Object& object, const Pointer& where)
{
    if (sd_bus_object_path_is_valid(object.path.c_str()) <= 0)
    {
        throw FixtureError(where / "path", jsonQuoted(object.path) +
                                               " is not a D-Bus object path");
    }
    checkBelowManager(object.service, object.path, where / "path");
    // ObjectService treats an object without interfaces as absent, so it could be added but never
    // found again to be removed.
    if (object.interfaces.empty())
    {
        throw FixtureError(where / "interfaces",
                           "an object that comes and goes needs at least one "
                           "interface");
    }
}

} // namespace mpci::sim
