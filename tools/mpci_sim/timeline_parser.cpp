// SPDX-License-Identifier: Apache-2.0
#include "timeline_parser.hpp"

#include "fixture_error.hpp"
#include "object_parser.hpp"
#include "value_parser.hpp"

#include <array>

namespace mpci::sim
{

using nlohmann::json;
using Pointer = json::json_pointer;

namespace
{

// Turns the fixture's JSON timelines into Timeline values. parseTimelines walks the names,
// parseTimeline reads the start mode and the events, and parseEvent finds the one action an event
// carries and passes its body to the parser for that kind. A JSON pointer is extended at each
// level, so an error can name the exact member at fault. This array drives both the search for the
// action and the error texts, and has to agree with the member list and the branches in
// parseEvent.
constexpr std::array<const char*, 5> actionNames = {
    "addObject", "removeObject", "setProperty", "leaveBus", "joinBus"};

// Joins the names with commas for error messages; the separator is left out while the list is
// still empty, which is before the first name.
std::string actionList()
{
    std::string list;
    for (const char* name : actionNames)
    {
        list += std::string(list.empty() ? "" : ", ") + name;
    }
    return list;
}

Service serviceMember(const json& entry, const Pointer& where)
{
    return parseService(requireMember(entry, where, "service"),
                        where / "service");
}

Action parseRemove(const json& entry, const Pointer& where)
{
    requireType(entry, where, json::value_t::object, "{\"service\", \"path\"}");
    checkMembers(entry, where, {"service", "path"});
    RemoveObject remove;
    remove.service = serviceMember(entry, where);
    remove.path =
        parseObjectPath(requireMember(entry, where, "path"), where / "path");
    // Needs the service as well as the path, since where the manager sits depends on the service;
    // both are therefore parsed before this check.
    checkBelowManager(remove.service, remove.path, where / "path");
    return remove;
}

Action parseSet(const json& entry, const Pointer& where)
{
    requireType(entry, where, json::value_t::object,
                "{\"service\", \"path\", \"interface\", \"property\", "
                "\"value\"}");
    checkMembers(entry, where,
                 {"service", "path", "interface", "property", "value"});
    SetProperty set;
    set.service = serviceMember(entry, where);
    set.path =
        parseObjectPath(requireMember(entry, where, "path"), where / "path");
    set.interface = requireString(requireMember(entry, where, "interface"),
                                  where / "interface");
    set.property = requireString(requireMember(entry, where, "property"),
                                 where / "property");
    set.value =
        parseTypedValue(requireMember(entry, where, "value"), where / "value");
    return set;
}

Action parseLeave(const json& entry, const Pointer& where)
{
    requireType(entry, where, json::value_t::object,
                "{\"service\", \"returnAfterMs\"}");
    checkMembers(entry, where, {"service", "returnAfterMs"});
    LeaveBus leave;
    leave.service = serviceMember(entry, where);
    // Optional: when it is absent, the default in LeaveBus stands. Server::leave reads 0 as no
    // timed return.
    if (auto after = entry.find("returnAfterMs"); after != entry.end())
    {
        // The cast relies on maxDelayMs, given as the bound, fitting in 32 bits; raising it beyond
        // that would let a delay wrap.
        leave.returnAfterMs = static_cast<std::uint32_t>(
            requireCount(*after, where / "returnAfterMs", maxDelayMs));
    }
    return leave;
}

Action parseJoin(const json& entry, const Pointer& where)
{
    requireType(entry, where, json::value_t::object, "{\"service\"}");
    checkMembers(entry, where, {"service"});
    return JoinBus{serviceMember(entry, where)};
}

TimedAction parseEvent(const json& entry, const Pointer& where)
{
    requireType(entry, where, json::value_t::object,
                "an event {\"atMs\", ACTION: {...}}");
    checkMembers(entry, where,
                 {"atMs", "addObject", "removeObject", "setProperty",
                  "leaveBus", "joinBus"});
    TimedAction event;
    event.atMs = static_cast<std::uint32_t>(requireCount(
        requireMember(entry, where, "atMs"), where / "atMs", maxDelayMs));
    const char* kind = nullptr;
    // Goes through all the names instead of stopping at the first hit, so that a second action is
    // noticed. The error names the two in the array's order: an event with joinBus written before
    // addObject is reported as "addObject" and "joinBus".
    for (const char* name : actionNames)
    {
        if (!entry.contains(name))
        {
            continue;
        }
        if (kind != nullptr)
        {
            throw FixtureError(where, std::string("an event has one of ") +
                                          actionList() + "; this one has \"" +
                                          kind + "\" and \"" + name + "\"");
        }
        kind = name;
    }
    if (kind == nullptr)
    {
        throw FixtureError(where, "an event needs one of " + actionList());
    }
    // As a string_view, the comparisons below look at the text; comparing the char pointers would
    // compare addresses.
    const std::string_view name = kind;
    // at() finds the member for certain, because the loop above saw it with contains().
    const json& value = entry.at(kind);
    const Pointer at = where / kind;
    if (name == "addObject")
    {
        AddObject add{parseObject(value, at)};
        // Runs on the parsed object, so it comes after parseObject and before the object is moved
        // into the event.
        checkAnnounced(add.object, at);
        event.action = std::move(add);
    }
    else if (name == "removeObject")
    {
        event.action = parseRemove(value, at);
    }
    else if (name == "setProperty")
    {
        event.action = parseSet(value, at);
    }
    else if (name == "leaveBus")
    {
        event.action = parseLeave(value, at);
    }
    else
    {
        // Only joinBus is left, as kind comes from actionNames. A name added there without a
        // branch above would be parsed as a joinBus.
        event.action = parseJoin(value, at);
    }
    return event;
}

Timeline parseTimeline(const json& entry, const Pointer& where)
{
    requireType(entry, where, json::value_t::object,
                "a timeline {\"start\", \"events\"}");
    checkMembers(entry, where, {"start", "events"});
    Timeline timeline;
    // Without "start" the default of Timeline::atLoad stands; when given, "load" sets it to true
    // and "call" to false.
    if (auto start = entry.find("start"); start != entry.end())
    {
        const std::string& mode = requireString(*start, where / "start");
        if (mode != "load" && mode != "call")
        {
            throw FixtureError(where / "start",
                               "start must be \"load\" or \"call\", not " +
                                   jsonQuoted(mode));
        }
        timeline.atLoad = mode == "load";
    }
    const json& events =
        requireType(requireMember(entry, where, "events"), where / "events",
                    json::value_t::array, "an array of events");
    for (std::size_t i = 0; i < events.size(); ++i)
    {
        // The index becomes part of the pointer, so a fault in the third event is reported under
        // events/2.
        const Pointer at = where / "events" / i;
        TimedAction event = parseEvent(events[i], at);
        // Written in time order, a timeline reads as what happens.
        if (!timeline.events.empty() &&
            event.atMs < timeline.events.back().atMs)
        {
            // Equal times are allowed and keep their written order: 100, 100, 250 passes, while
            // 100, 50 is rejected at the second atMs. TimelineRunner::advance depends on this
            // order, because it stops at the first event that is not yet due.
            throw FixtureError(at / "atMs",
                               "atMs " + std::to_string(event.atMs) +
                                   " is before the previous event's " +
                                   std::to_string(timeline.events.back().atMs));
        }
        timeline.events.push_back(std::move(event));
    }
    return timeline;
}

} // namespace

std::map<std::string, Timeline, std::less<>> parseTimelines(
    const json& entry, const Pointer& where)
{
    requireType(entry, where, json::value_t::object,
                "an object of timelines by name");
    // std::less<> allows lookup by a string_view or a literal without building a std::string.
    std::map<std::string, Timeline, std::less<>> timelines;
    for (const auto& [name, timeline] : entry.items())
    {
        // JSON permits an empty key, so it has to be refused here; JsonPart::key puts the blame on
        // the key, not on its value.
        if (name.empty())
        {
            throw FixtureError(where / name, "a timeline needs a name",
                               JsonPart::key);
        }
        // Keys within a parsed json object are unique, so emplace does not drop a timeline.
        timelines.emplace(name, parseTimeline(timeline, where / name));
    }
    return timelines;
}

} // namespace mpci::sim
