// SPDX-License-Identifier: Apache-2.0
#include "control/control_service.hpp"

#include "fixture/fixture_error.hpp"
#include "fixture/object_parser.hpp"
#include "fixture/value_parser.hpp"
#include "shared/bus_error.hpp"

#include <cstdio>
#include <cstring>
#include <utility>

namespace mpci::sim
{

using nlohmann::json;
using Pointer = json::json_pointer;

namespace
{

// A call's argument that is JSON text, read as the fixture format reads
// it; throws FixtureError at the root for text that is no JSON.
json parseArgument(const char* text)
{
    // The text is parsed strictly, without the leave to contain comments that loadFixture gives a
    // fixture file. A failure leaves as a FixtureError, so that answer() can turn it into a reply.
    try
    {
        return json::parse(text);
    }
    catch (const json::parse_error& e)
    {
        std::string what = e.what();
        if (auto colon = what.find(": "); colon != std::string::npos)
        {
            what.erase(0, colon + 2); // nlohmann's "[json.exception...] ..."
        }
        throw FixtureError(Pointer(), "not JSON: " + what);
    }
}

// Wraps the bare name in a JSON string, so that the fixture's own parseService decides which
// services exist and calls and files accept the same names.
Service serviceArgument(const char* name)
{
    return parseService(json(name), Pointer());
}

// Runs `change`, turning what can go wrong into the call's error reply.
template <typename Change>
int answer(sd_bus_message* call, sd_bus_error* error, Change&& change)
{
    // `change` runs at once, before this function returns, so callers may capture locals and
    // pointers into the message.
    try
    {
        change();
    }
    catch (const FixtureError& e)
    {
        // The pointer is empty when the fault lies in the argument as a whole; the message then
        // stands alone. Otherwise the reply reads like "/interfaces: ...", with the place inside
        // the caller's JSON.
        const std::string where = e.where.to_string();
        // sd-bus copies both strings, so the temporary may go after the call. The result is the
        // negative errno for the error name, and returning it makes sd-bus send `error` as the
        // reply.
        return sd_bus_error_set(
            error, invalidArgsError,
            (where.empty() ? std::string(e.what()) : where + ": " + e.what())
                .c_str());
    }
    catch (const ControlError& e)
    {
        return sd_bus_error_set(error, e.name.c_str(), e.what());
    }
    catch (const BusError& e)
    {
        return sd_bus_error_set(error, failedError, e.what());
    }
    // Reached only when `change` threw nothing, so an empty reply tells the caller that the action
    // has been performed. Each method in the vtable declares an empty result to match.
    return sd_bus_reply_method_return(call, nullptr);
}

} // namespace

// Keeps references to the timelines and the actions, so both must outlive this object; only
// `start` is taken over.
ControlService::ControlService(const Timelines& timelines, Actions& actions,
                               StartTimeline start) :
    timelines(timelines),
    actions(actions), start(std::move(start))
{}

ControlService::~ControlService()
{
    // Removes the object from the bus, which otherwise would go on calling handlers with a
    // dangling `this`. The slot is null when serve() did not run or failed, and unref accepts
    // that.
    sd_bus_slot_unref(slot);
}

// sd-bus calls plain C functions, so each handler gets its own instance of this template;
// `userdata` is the `this` that serve() registered.
template <ControlService::Handler handler>
int ControlService::dispatch(sd_bus_message* call, void* userdata,
                             sd_bus_error* error)
{
    return (static_cast<ControlService*>(userdata)->*handler)(call, error);
}

void ControlService::serve(sd_bus* controlBus)
{
    // Static because sd-bus keeps a pointer to the table, not a copy. It checks a call against the
    // signature given here before the handler runs, so a changed signature needs the same change
    // in that handler's reads.
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD_WITH_NAMES("AddObject", "s", SD_BUS_PARAM(object), "", ,
                                 &dispatch<&ControlService::addObject>,
                                 SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD_WITH_NAMES("RemoveObject", "so",
                                 SD_BUS_PARAM(service) SD_BUS_PARAM(path), "", ,
                                 &dispatch<&ControlService::removeObject>,
                                 SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD_WITH_NAMES(
            "SetProperty", "sosss",
            SD_BUS_PARAM(service) SD_BUS_PARAM(path) SD_BUS_PARAM(interface)
                SD_BUS_PARAM(property) SD_BUS_PARAM(value),
            "", , &dispatch<&ControlService::setProperty>,
            SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD_WITH_NAMES(
            "LeaveBus", "su", SD_BUS_PARAM(service) SD_BUS_PARAM(returnAfterMs),
            "", , &dispatch<&ControlService::leaveBus>,
            SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD_WITH_NAMES("JoinBus", "s", SD_BUS_PARAM(service), "", ,
                                 &dispatch<&ControlService::joinBus>,
                                 SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD_WITH_NAMES("StartTimeline", "s", SD_BUS_PARAM(name), "", ,
                                 &dispatch<&ControlService::startTimeline>,
                                 SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD_WITH_NAMES(
            "EndpointMessage", "yybayb",
            SD_BUS_PARAM(eid) SD_BUS_PARAM(tag) SD_BUS_PARAM(tagOwner)
                SD_BUS_PARAM(payload) SD_BUS_PARAM(lookAlike),
            "", , &dispatch<&ControlService::endpointMessage>,
            SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL_WITH_NAMES("TimelineFinished", "s", SD_BUS_PARAM(name),
                                 0),
        SD_BUS_VTABLE_END,
    };
    // Kept for timelineFinished(), without taking a reference: the bus connection must outlive its
    // use there.
    bus = controlBus;
    const std::string path(controlPath);
    const std::string interface(controlInterface);
    if (int r = sd_bus_add_object_vtable(bus, &slot, path.c_str(),
                                         interface.c_str(), vtable, this);
        r < 0)
    {
        throw BusError("sd_bus_add_object_vtable " + path, r);
    }
}

void ControlService::startAtLoad()
{
    for (const auto& [name, timeline] : timelines)
    {
        if (timeline.atLoad)
        {
            // The result is dropped: false means that the timeline runs already, which leaves
            // nothing to start.
            start(name, timeline);
        }
    }
}

int ControlService::addObject(sd_bus_message* call, sd_bus_error* error)
{
    const char* text = nullptr;
    if (int r = sd_bus_message_read(call, "s", &text); r < 0)
    {
        return r;
    }
    // `text` points into the message, which lives until the handler has returned.
    return answer(call, error, [this, text] {
        AddObject add{parseObject(parseArgument(text), Pointer())};
        // Parsing and this check both come before perform(), so an object refused by either is not
        // added.
        checkAnnounced(add.object, Pointer());
        actions.perform(add);
    });
}

int ControlService::removeObject(sd_bus_message* call, sd_bus_error* error)
{
    const char* service = nullptr;
    const char* path = nullptr;
    if (int r = sd_bus_message_read(call, "so", &service, &path); r < 0)
    {
        return r;
    }
    return answer(call, error, [this, service, path] {
        // The "o" in the signature has sd-bus check the path's syntax, so only the service name
        // needs parsing here.
        RemoveObject remove{serviceArgument(service), path};
        checkBelowManager(remove.service, remove.path, Pointer());
        actions.perform(remove);
    });
}

int ControlService::setProperty(sd_bus_message* call, sd_bus_error* error)
{
    const char* service = nullptr;
    const char* path = nullptr;
    const char* interface = nullptr;
    const char* property = nullptr;
    const char* value = nullptr;
    if (int r = sd_bus_message_read(call, "sosss", &service, &path, &interface,
                                    &property, &value);
        r < 0)
    {
        return r;
    }
    return answer(call, error, [&] {
        // `value` is JSON text of a typed value, such as {"type": "u", "value": 5}. Braces
        // evaluate from left to right, so a call with a bad service and a bad value is told of the
        // service.
        SetProperty set{serviceArgument(service), path, interface, property,
                        parseTypedValue(parseArgument(value), Pointer())};
        actions.perform(set);
    });
}

int ControlService::leaveBus(sd_bus_message* call, sd_bus_error* error)
{
    const char* service = nullptr;
    std::uint32_t returnAfterMs = 0;
    if (int r = sd_bus_message_read(call, "su", &service, &returnAfterMs);
        r < 0)
    {
        return r;
    }
    return answer(call, error, [this, service, returnAfterMs] {
        // Checked inside the lambda, so that the exception becomes an invalid-arguments reply. A
        // delay of exactly maxDelayMs is accepted.
        if (returnAfterMs > maxDelayMs)
        {
            throw FixtureError(Pointer(), "returnAfterMs " +
                                              std::to_string(returnAfterMs) +
                                              " is longer than an hour");
        }
        actions.perform(LeaveBus{serviceArgument(service), returnAfterMs});
    });
}

int ControlService::joinBus(sd_bus_message* call, sd_bus_error* error)
{
    const char* service = nullptr;
    if (int r = sd_bus_message_read(call, "s", &service); r < 0)
    {
        return r;
    }
    return answer(call, error, [this, service] {
        actions.perform(JoinBus{serviceArgument(service)});
    });
}

int ControlService::startTimeline(sd_bus_message* call, sd_bus_error* error)
{
    const char* name = nullptr;
    if (int r = sd_bus_message_read(call, "s", &name); r < 0)
    {
        return r;
    }
    return answer(call, error, [this, name] {
        auto timeline = timelines.find(std::string_view(name));
        if (timeline == timelines.end())
        {
            throw ControlError(notFoundError,
                               std::string("the fixture has no timeline \"") +
                                   name + "\"");
        }
        // Passes the map's own key and value, not `name`, which goes away with the message. An
        // unknown and a running timeline give different error names, so a caller can tell them
        // apart.
        if (!start(timeline->first, timeline->second))
        {
            throw ControlError(busyError, std::string("timeline \"") + name +
                                              "\" is running");
        }
    });
}

int ControlService::endpointMessage(sd_bus_message* call, sd_bus_error* error)
{
    EndpointMessage message;
    // sd-bus stores a D-Bus boolean as an int; reading it straight into a bool field would write
    // past that field.
    int tagOwner = 0;
    int lookAlike = 0;
    const void* payload = nullptr;
    std::size_t length = 0;
    // The arguments are read in signature order, "yyb", "ay", "b". Each later step is skipped
    // after a failure, so `r` keeps the first error.
    int r =
        sd_bus_message_read(call, "yyb", &message.eid, &message.tag, &tagOwner);
    if (r >= 0)
    {
        r = sd_bus_message_read_array(call, 'y', &payload, &length);
    }
    if (r >= 0)
    {
        r = sd_bus_message_read_basic(call, 'b', &lookAlike);
    }
    if (r < 0)
    {
        return r;
    }
    message.tagOwner = tagOwner != 0;
    message.lookAlike = lookAlike != 0;
    const auto* bytes = static_cast<const std::uint8_t*>(payload);
    // read_array gave a pointer into the message, so the bytes are copied into the action. An
    // empty payload has length 0 and gives an empty vector.
    message.payload.assign(bytes, bytes + length);
    return answer(call, error, [this, &message] { actions.perform(message); });
}

void ControlService::timelineFinished(const std::string& name)
{
    const std::string path(controlPath);
    const std::string interface(controlInterface);
    // No caller waits for an answer here, so a failure is printed rather than thrown; sd-bus
    // returns a negative errno, hence strerror(-r).
    if (int r = sd_bus_emit_signal(bus, path.c_str(), interface.c_str(),
                                   "TimelineFinished", "s", name.c_str());
        r < 0)
    {
        std::fprintf(stderr, "mpci-sim: TimelineFinished %s: %s\n",
                     name.c_str(), std::strerror(-r));
    }
}

} // namespace mpci::sim
