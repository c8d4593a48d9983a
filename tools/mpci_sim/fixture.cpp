// SPDX-License-Identifier: Apache-2.0
#include "fixture.hpp"

#include "bmc_names.hpp"
#include "fixture_error.hpp"
#include "hex_digit.hpp"
#include "json_locator.hpp"
#include "object_parser.hpp"
#include "timeline_parser.hpp"
#include "value_parser.hpp"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

namespace mpci::sim
{

using nlohmann::json;
using Pointer = json::json_pointer;

namespace
{

// The error name for `"error": true`, for an unknown EID without an outcome of its own, and for
// failFirst failures.
constexpr std::string_view ioError = "org.freedesktop.DBus.Error.IOError";
// What the MCTP daemon's binding makes of every failure (EIO).
constexpr std::string_view ioErrorText = "Input/output error";
// The D-Bus wire format's limit for one array.
constexpr std::uint64_t maxArrayBytes = 64ULL * 1024 * 1024;
// JSON nesting a fixture may have: a D-Bus value nests at most 64 levels,
// each one JSON level, inside a few levels of fixture members.
constexpr std::size_t maxJsonDepth = 128;

// Turns digit pairs into bytes, high digit first: "0aff" gives 0x0a, 0xff. Empty text gives no
// bytes and is no error.
std::vector<std::uint8_t> parseHex(const std::string& text,
                                   const Pointer& where)
{
    // Must come before the loop, which reads text[i + 1] without a check of its own.
    if (text.size() % 2 != 0)
    {
        throw FixtureError(where,
                           jsonQuoted(text) +
                               " is not hex bytes: odd number of digits");
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2)
    {
        const int high = hexDigit(text[i]);
        const int low = hexDigit(text[i + 1]);
        if (high < 0 || low < 0)
        {
            // Names the first bad digit of the pair: "0g" is reported at offset 1, "zz" at offset
            // 0.
            throw FixtureError(where, jsonQuoted(text) +
                                          " is not hex bytes: bad digit at "
                                          "offset " +
                                          std::to_string(high < 0 ? i : i + 1));
        }
        // The shift binds tighter than the or, and both digits are at most 15, so the result fits
        // a byte: "a5" gives 10 << 4 | 5 = 165.
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return bytes;
}

// TODO: split; longer than the 100 lines .clang-tidy allows.
// NOLINTNEXTLINE(readability-function-size)
Outcome parseOutcome(const json& entry, const Pointer& where)
{
    requireType(entry, where, json::value_t::object, "an outcome object");
    checkMembers(entry, where,
                 {"respond", "respondLength", "echo", "error", "message",
                  "reply", "noResponse", "extra", "delayMs"});
    const char* kinds[] = {"respond", "respondLength", "echo",
                           "error",   "reply",         "noResponse"};
    const char* kindName = nullptr;
    // Goes on after the first match to find a second one. Names are met in the order of `kinds`,
    // not of the file, so an entry with error and echo is reported as having "echo" and "error".
    for (const char* name : kinds)
    {
        if (entry.contains(name))
        {
            if (kindName != nullptr)
            {
                throw FixtureError(where,
                                   std::string("an outcome has one of "
                                               "respond, respondLength, "
                                               "echo, error, reply, "
                                               "noResponse; this one has \"") +
                                       kindName + "\" and \"" + name + "\"");
            }
            kindName = name;
        }
    }
    if (kindName == nullptr)
    {
        throw FixtureError(where, "an outcome needs one of respond, "
                                  "respondLength, echo, error, reply, "
                                  "noResponse");
    }
    // A string_view makes the comparisons below compare text; on kindName itself, == would compare
    // pointers.
    const std::string_view kind = kindName;
    const Pointer at = where / kindName;
    const json& value = entry.at(kindName);

    Outcome outcome;
    if (kind == "respond")
    {
        outcome.kind = Outcome::Kind::respond;
        outcome.bytes = parseHex(requireString(value, at), at);
    }
    else if (kind == "respondLength")
    {
        outcome.kind = Outcome::Kind::respondLength;
        // The cast loses nothing, as the limit of 64 MiB, 67108864, fits 32 bits.
        outcome.length =
            static_cast<std::uint32_t>(requireCount(value, at, maxArrayBytes));
    }
    else if (kind == "echo")
    {
        // Presence of the member selects the kind, so false has no meaning of its own and is
        // refused instead of being taken as "not an echo".
        if (value != json(true))
        {
            throw FixtureError(at, "echo must be true");
        }
        outcome.kind = Outcome::Kind::echo;
    }
    else if (kind == "error")
    {
        outcome.kind = Outcome::Kind::error;
        // true is short for the I/O error name; another value has to be an error name. The text of
        // the error comes from the separate "message" member below.
        outcome.error.name = value == json(true) ? std::string(ioError)
                                                 : parseErrorName(value, at);
    }
    else if (kind == "noResponse")
    {
        if (value != json(true))
        {
            throw FixtureError(at, "noResponse must be true");
        }
        outcome.kind = Outcome::Kind::noResponse;
    }
    else
    {
        // The scan above lets through just the six names in `kinds`, so what remains here is
        // "reply". A name added there needs a branch before this one.
        outcome.kind = Outcome::Kind::reply;
        outcome.args = parseTypedValues(value, at);
    }

    if (auto message = entry.find("message"); message != entry.end())
    {
        // The kind must be settled before this check, which is why the members beside the kind are
        // read last.
        if (outcome.kind != Outcome::Kind::error)
        {
            throw FixtureError(where / "message",
                               "\"message\" belongs to an error outcome");
        }
        outcome.error.message = requireString(*message, where / "message");
    }
    if (auto extra = entry.find("extra"); extra != entry.end())
    {
        // Lists the kinds that are refused, so a new kind would accept "extra" unless it is added
        // here.
        if (outcome.kind == Outcome::Kind::error ||
            outcome.kind == Outcome::Kind::reply ||
            outcome.kind == Outcome::Kind::noResponse)
        {
            throw FixtureError(where / "extra",
                               "\"extra\" belongs to an outcome with bytes "
                               "(respond, respondLength, echo)");
        }
        outcome.extra = parseTypedValues(*extra, where / "extra");
    }
    // Allowed beside each of the kinds, so nothing is checked but the number itself.
    if (auto delay = entry.find("delayMs"); delay != entry.end())
    {
        outcome.delayMs = static_cast<std::uint32_t>(
            requireCount(*delay, where / "delayMs", maxDelayMs));
    }
    return outcome;
}

std::uint8_t parseEid(const std::string& key, const Pointer& where)
{
    // At most three digits keep std::stoul from overflowing, and the ban on leading zeros gives
    // each EID one spelling: "0" and "8" pass, "08" does not.
    const bool digits =
        !key.empty() && key.size() <= 3 &&
        std::all_of(key.begin(), key.end(),
                    [](char c) { return c >= '0' && c <= '9'; }) &&
        (key.size() == 1 || key[0] != '0');
    // The || stops at a key that is not all digits, so std::stoul gets numbers only. "256" has the
    // right form and fails on the range.
    if (!digits || std::stoul(key) > 255)
    {
        // JsonPart::key says that the fault is in the member's name, not its value; loadFixture
        // hands it to locateLine to find the line to report.
        throw FixtureError(where,
                           "endpoint key " + jsonQuoted(key) +
                               " is not an EID in decimal (0 to 255)",
                           JsonPart::key);
    }
    return static_cast<std::uint8_t>(std::stoul(key));
}

Endpoint parseEndpoint(const json& entry, const Pointer& where)
{
    requireType(entry, where, json::value_t::object, "an endpoint object");
    checkMembers(entry, where, {"failFirst", "script", "after", "default"});
    Endpoint endpoint;
    if (auto failFirst = entry.find("failFirst"); failFirst != entry.end())
    {
        // The limit is the largest value of the target type, so the cast cannot cut the count.
        endpoint.failFirst = static_cast<std::uint32_t>(
            requireCount(*failFirst, where / "failFirst",
                         std::numeric_limits<std::uint32_t>::max()));
    }
    if (auto script = entry.find("script"); script != entry.end())
    {
        requireType(*script, where / "script", json::value_t::array,
                    "an array of outcomes");
        for (std::size_t i = 0; i < script->size(); ++i)
        {
            // The index goes into the pointer, so a fault in the first outcome of EID 8 is
            // reported below /mctp/endpoints/8/script/0.
            endpoint.script.push_back(
                parseOutcome((*script)[i], where / "script" / i));
        }
    }
    if (auto after = entry.find("after"); after != entry.end())
    {
        const std::string& mode = requireString(*after, where / "after");
        if (mode != "repeat" && mode != "default")
        {
            throw FixtureError(where / "after",
                               "after must be \"repeat\" or \"default\", not " +
                                   jsonQuoted(mode));
        }
        endpoint.repeat = mode == "repeat";
        // Needs the script to be read already. It is, wherever "after" stands in the JSON, because
        // the members are looked up in this function's order.
        if (endpoint.repeat && endpoint.script.empty())
        {
            throw FixtureError(where / "after",
                               "after \"repeat\" needs a non-empty script");
        }
    }
    if (auto fallback = entry.find("default"); fallback != entry.end())
    {
        // Without "default" the field keeps the value that a new Endpoint has.
        endpoint.fallback = parseOutcome(*fallback, where / "default");
    }
    return endpoint;
}

// Reads the mapper's lag and its faults by subtree. A fault is either an error or a reply given in
// place of the real one, and both kinds go into the same map.
void parseMapper(const json& entry, const Pointer& where, Fixture& fixture)
{
    requireType(entry, where, json::value_t::object, "an object");
    checkMembers(entry, where, {"faults", "lagMs"});
    if (auto lag = entry.find("lagMs"); lag != entry.end())
    {
        fixture.mapperLagMs = static_cast<std::uint32_t>(
            requireCount(*lag, where / "lagMs", maxDelayMs));
    }
    auto faults = entry.find("faults");
    if (faults == entry.end())
    {
        // Returning here loses nothing, as the lag has been stored above.
        return;
    }
    requireType(*faults, where / "faults", json::value_t::object,
                "an object of subtree faults");
    for (const auto& [subtree, fault] : faults->items())
    {
        // The key is a path with slashes of its own. As one token of the pointer it is escaped
        // when printed: "/xyz" appears as /mapper/faults/~1xyz.
        const Pointer at = where / "faults" / subtree;
        requireType(fault, at, json::value_t::object,
                    "{\"error\", \"message\"} or {\"reply\"}");
        // "error" picks the form, and "reply" is not among the members listed for it. An object
        // with neither falls through to the reply form, where requireMember asks for "reply".
        if (fault.contains("error"))
        {
            checkMembers(fault, at, {"error", "message"});
            fixture.mapperFaults.emplace(subtree, parseErrorReply(fault, at));
            continue;
        }
        checkMembers(fault, at, {"reply"});
        const json& reply = requireMember(fault, at, "reply");
        // An array holds several typed values; anything else is read as one value and wrapped in a
        // vector, so the map gets the same type both ways.
        fixture.mapperFaults.emplace(
            subtree, reply.is_array()
                         ? parseTypedValues(reply, at / "reply")
                         : std::vector<TypedValue>{
                               parseTypedValue(reply, at / "reply")});
    }
}

void parseMctp(const json& entry, const Pointer& where, Fixture& fixture)
{
    requireType(entry, where, json::value_t::object, "an object");
    checkMembers(entry, where, {"unknownEid", "endpoints"});
    if (auto unknown = entry.find("unknownEid"); unknown != entry.end())
    {
        // Replaces the I/O error that parseFixture put there as the default.
        fixture.unknownEid = parseOutcome(*unknown, where / "unknownEid");
    }
    if (auto endpoints = entry.find("endpoints"); endpoints != entry.end())
    {
        requireType(*endpoints, where / "endpoints", json::value_t::object,
                    "an object of endpoints by EID");
        for (const auto& [key, endpoint] : endpoints->items())
        {
            const Pointer at = where / "endpoints" / key;
            const std::uint8_t eid = parseEid(key, at);
            // emplace leaves an entry that is already there and returns false in `second`, so a
            // repeated EID is reported, not merged. The endpoint is parsed first, so a fault
            // inside it is reported before a repeat.
            if (!fixture.endpoints.emplace(eid, parseEndpoint(endpoint, at))
                     .second)
            {
                throw FixtureError(at, "EID " + std::to_string(eid) +
                                           " is given twice");
            }
        }
    }
}

// Sets just the fields whose members are given; the others keep the defaults that `unreal` came
// with.
void parseUnreal(const json& entry, const Pointer& where, Unreal& unreal)
{
    requireType(entry, where, json::value_t::object, "an object");
    checkMembers(entry, where,
                 {"mapperOrder", "mapperUnknownSubtree", "mapperListsAbsent",
                  "missingInterface"});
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
        // The check above left two possible texts, so anything but "fixture" means "sorted" here.
        unreal.mapperFixtureOrder = mode == "fixture";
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
        unreal.mapperUnknownSubtreeEmpty = mode == "empty";
    }
    if (auto absent = entry.find("mapperListsAbsent"); absent != entry.end())
    {
        // requireType hands back the value it checked, so get<bool> reads a value known to be a
        // boolean.
        unreal.mapperListsAbsent =
            requireType(*absent, where / "mapperListsAbsent",
                        json::value_t::boolean, "true or false")
                .get<bool>();
    }
    if (auto missing = entry.find("missingInterface"); missing != entry.end())
    {
        const Pointer at = where / "missingInterface";
        requireType(*missing, at, json::value_t::object,
                    "{\"error\", \"message\"}");
        checkMembers(*missing, at, {"error", "message"});
        // Called for its check alone: the result is not used, and parseErrorReply reads the whole
        // object again.
        requireMember(*missing, at, "error");
        unreal.missingInterface = parseErrorReply(*missing, at);
    }
}

// What a real service cannot have: an object path that is none (only an
// unreal mapper lists it), or an interface the simulator serves itself.
void checkServable(const Fixture& fixture, const Pointer& objects)
{
    for (std::size_t i = 0; i < fixture.objects.size(); ++i)
    {
        const Object& object = fixture.objects[i];
        // The function returns a positive number for a valid path, 0 for an invalid one and a
        // negative errno on failure; the last two are both refused. The fixture-order switch turns
        // this check off, so "unreal" must have been parsed by now.
        if (!fixture.unreal.mapperFixtureOrder &&
            sd_bus_object_path_is_valid(object.path.c_str()) <= 0)
        {
            throw FixtureError(objects / i / "path",
                               jsonQuoted(object.path) +
                                   " is not an object path, so no service "
                                   "can have it; only an unreal mapper "
                                   "(\"unreal\": {\"mapperOrder\": "
                                   "\"fixture\"}) lists it");
        }
        // Service, path and interface must all match. The mapper's own path with some other
        // interface is accepted, and so is the mapper's interface at another path.
        const bool own =
            (object.service == Service::mapper &&
             object.path == bmc::mapperPath &&
             object.interfaces.contains(bmc::mapperInterface)) ||
            (object.service == Service::mctp && object.path == bmc::mctpPath &&
             object.interfaces.contains(bmc::mctpInterface));
        if (own)
        {
            throw FixtureError(objects / i / "interfaces",
                               "mpci-sim serves this interface itself");
        }
    }
}

std::size_t lineOfByte(const std::string& text, std::size_t byte)
{
    // nlohmann counts the offending byte itself (1-based).
    const std::size_t end = std::min(byte > 0 ? byte - 1 : 0, text.size());
    return 1 + static_cast<std::size_t>(std::count(
                   text.begin(),
                   text.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
}

// Drops nlohmann's "[json.exception...] parse error at line L, column C: ".
std::string parseErrorText(const json::parse_error& error)
{
    std::string text = error.what();
    if (auto colon = text.find(": "); colon != std::string::npos)
    {
        text.erase(0, colon + 2);
    }
    return text;
}

} // namespace

// Builds the fixture from parsed JSON and stops at the first fault, a FixtureError whose pointer
// starts at `root`. It knows nothing of files or lines; loadFixture adds those. An empty object is
// a valid fixture.
Fixture parseFixture(const json& root)
{
    const Pointer top;
    requireType(root, top, json::value_t::object, "a fixture object");
    checkMembers(root, top,
                 {"absent", "objects", "mapper", "mctp", "unreal",
                  "timelines"});
    Fixture fixture;
    // Set before any member is read, so that an EID without an endpoint gets an error even when
    // the fixture has no "mctp" member or no "unknownEid" in it.
    fixture.unknownEid.kind = Outcome::Kind::error;
    fixture.unknownEid.error = {std::string(ioError), std::string(ioErrorText)};

    if (auto absent = root.find("absent"); absent != root.end())
    {
        requireType(*absent, top / "absent", json::value_t::array,
                    "an array of service names");
        for (std::size_t i = 0; i < absent->size(); ++i)
        {
            const Service service =
                parseService((*absent)[i], top / "absent" / i);
            // The enum's value is the index, so naming a service twice sets the same flag again
            // and is no error.
            fixture.absent[static_cast<std::size_t>(service)] = true;
        }
    }
    // Must come before "objects": checkServable reads mapperFixtureOrder. The order of the members
    // in the file does not matter, as each is looked up by name.
    if (auto unreal = root.find("unreal"); unreal != root.end())
    {
        parseUnreal(*unreal, top / "unreal", fixture.unreal);
    }
    if (auto objects = root.find("objects"); objects != root.end())
    {
        requireType(*objects, top / "objects", json::value_t::array,
                    "an array of objects");
        for (std::size_t i = 0; i < objects->size(); ++i)
        {
            fixture.objects.push_back(
                parseObject((*objects)[i], top / "objects" / i));
        }
        // Each JSON entry added exactly one object, so an index into fixture.objects is also the
        // entry's index in the file and can be used in the pointer.
        checkServable(fixture, top / "objects");
    }
    if (auto mapper = root.find("mapper"); mapper != root.end())
    {
        parseMapper(*mapper, top / "mapper", fixture);
    }
    if (auto mctp = root.find("mctp"); mctp != root.end())
    {
        parseMctp(*mctp, top / "mctp", fixture);
    }
    if (auto timelines = root.find("timelines"); timelines != root.end())
    {
        fixture.timelines = parseTimelines(*timelines, top / "timelines");
    }
    return fixture;
}

// Reads the whole file, checks its structure, parses it and builds the fixture. A fault in any of
// these steps leaves as a FixtureFileError that starts with the file's name, and with the line
// where one is known.
Fixture loadFixture(const std::string& file)
{
    // Binary mode leaves the bytes as they are, so the byte offsets of parse errors fit the text
    // in which the lines are counted.
    std::ifstream in(file, std::ios::binary);
    if (!in)
    {
        throw FixtureFileError(file + ": cannot open: " + std::strerror(errno));
    }
    // The extra parentheses around the first iterator keep this from being read as the declaration
    // of a function.
    const std::string text((std::istreambuf_iterator<char>(in)),
                           std::istreambuf_iterator<char>());
    // Checked before parsing: the parsed tree is walked recursively, and
    // nlohmann would keep the last of duplicate keys without a word.
    if (auto fault = checkStructure(text, maxJsonDepth))
    {
        // The root's pointer is the empty string, printed as "/" so that the message still shows a
        // place.
        throw FixtureFileError(file + ":" + std::to_string(fault->line) + ": " +
                               (fault->pointer.empty() ? "/" : fault->pointer) +
                               ": " + fault->message);
    }
    json root;
    try
    {
        root = json::parse(text, nullptr, true, true);
    }
    catch (const json::parse_error& e)
    {
        throw FixtureFileError(
            file + ":" + std::to_string(lineOfByte(text, e.byte)) + ": " +
            parseErrorText(e));
    }
    try
    {
        return parseFixture(root);
    }
    catch (const FixtureError& e)
    {
        const std::string where = e.where.to_string();
        // The parsed tree keeps no line numbers, so the pointer is looked up again in the text.
        // The result may be empty; the message then leaves the line out, as in "board.json: /mctp:
        // ...".
        const auto line = locateLine(text, where, e.part);
        throw FixtureFileError(
            file + (line ? ":" + std::to_string(*line) : std::string()) + ": " +
            (where.empty() ? "/" : where) + ": " + e.what());
    }
}

// Returns the one outcome shared by all failFirst failures. It is built on the first call and
// lives until the program ends, so callers may keep the reference.
const Outcome& failFirstOutcome()
{
    // The lambda fills the object in before it becomes const, and C++ runs the initialiser of a
    // local static once, even with several threads.
    static const Outcome outcome = [] {
        Outcome failure;
        failure.kind = Outcome::Kind::error;
        failure.error = {std::string(ioError), "Injected failure (failFirst)"};
        return failure;
    }();
    return outcome;
}

} // namespace mpci::sim
