// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "services.hpp"
#include "value.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace mpci::sim
{

// A property whose Get fails with `error`; introspection shows `signature`.
struct ErrorProperty
{
    ErrorReply error;
    std::string signature;
};

// What Properties.Get answers for one property.
using Property = std::variant<TypedValue, ErrorProperty>;
using Interface = std::map<std::string, Property, std::less<>>;

struct Object
{
    Service service = Service::mctp;
    std::string path;
    std::map<std::string, Interface, std::less<>> interfaces;
};

// Replaces the mapper's answer for one subtree: an error, or a reply with
// these arguments instead of the path array.
using MapperFault = std::variant<ErrorReply, std::vector<TypedValue>>;

// One answer of the MCTP responder to SendReceiveMctpMessagePayload.
struct Outcome
{
    enum class Kind
    {
        respond,       // `bytes`
        respondLength, // `length` bytes, byte i = i & 0xff
        echo,          // the request payload
        error,         // `error`
        reply,         // exactly `args`
        noResponse,    // the endpoint stays silent: the daemon waits the
                       // call's timeout argument, then fails
    };

    Kind kind = Kind::echo;
    std::vector<std::uint8_t> bytes;
    std::uint32_t length = 0;
    ErrorReply error;
    std::vector<TypedValue> args;
    // Arguments after the bytes of respond, respondLength and echo.
    std::vector<TypedValue> extra;
    std::uint32_t delayMs = 0;
};

struct Endpoint
{
    std::uint32_t failFirst = 0;
    std::vector<Outcome> script;
    // After the script: start it again (true) or answer `fallback` (false).
    bool repeat = false;
    Outcome fallback;
};

// Behaviour a real BMC never shows, for tests that need it. Each member is
// off unless the fixture's "unreal" object asks for it.
struct Unreal
{
    // Mapper replies list the fixture's matching objects as written: fixture
    // order, duplicates kept, also paths that are no object path.
    bool mapperFixtureOrder = false;
    // A subtree the mapper does not know answers an empty array.
    bool mapperUnknownSubtreeEmpty = false;
    // The mapper lists objects of services that are not on the bus.
    bool mapperListsAbsent = false;
    // Get and GetAll of an interface an object lacks answer this error.
    std::optional<ErrorReply> missingInterface;
};

// What the simulator can change at run time, as the real services do; a
// control call or a timeline event asks for one.
struct AddObject
{
    Object object;
};

struct RemoveObject
{
    Service service = Service::mctp;
    std::string path;
};

struct SetProperty
{
    Service service = Service::mctp;
    std::string path;
    std::string interface;
    std::string property;
    TypedValue value;
};

// The service gives up its name; it takes it again after `returnAfterMs`
// (0: only when asked with JoinBus).
struct LeaveBus
{
    Service service = Service::mctp;
    std::uint32_t returnAfterMs = 0;
};

struct JoinBus
{
    Service service = Service::mctp;
};

using Action =
    std::variant<AddObject, RemoveObject, SetProperty, LeaveBus, JoinBus>;

struct TimedAction
{
    std::uint32_t atMs = 0; // after the timeline's start
    Action action;
};

// A scripted sequence, in time order.
struct Timeline
{
    bool atLoad = false; // starts once the simulator is ready
    std::vector<TimedAction> events;
};

// How long the simulated mapper takes, by default, to follow an
// InterfacesAdded or InterfacesRemoved.
inline constexpr std::uint32_t defaultMapperLagMs = 5;

struct Fixture
{
    std::array<bool, serviceCount> absent{};
    Unreal unreal;
    std::vector<Object> objects;
    std::map<std::string, MapperFault, std::less<>> mapperFaults;
    std::uint32_t mapperLagMs = defaultMapperLagMs;
    std::map<std::string, Timeline, std::less<>> timelines;
    Outcome unknownEid;
    std::map<std::uint8_t, Endpoint> endpoints;
};

// Builds a fixture from its JSON form; throws FixtureError on any member that
// does not fit the format.
Fixture parseFixture(const nlohmann::json& json);

// A fixture file that cannot be read or used; what() is the one-line
// diagnostic "FILE:LINE: ..." or "FILE:LINE: /json/pointer: ..." (without
// ":LINE" when the member cannot be found in the text again).
class FixtureFileError : public std::runtime_error
{
  public:
    using std::runtime_error::runtime_error;
};

Fixture loadFixture(const std::string& file);

// The error the responder gives for the first `failFirst` calls.
const Outcome& failFirstOutcome();

} // namespace mpci::sim
