// SPDX-License-Identifier: Apache-2.0
#include "mctp/mctp_fixture.hpp"

#include "fixture/fixture_error.hpp"
#include "fixture/object_parser.hpp"
#include "fixture/value_parser.hpp"
#include "hex_digit.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace mpci::sim
{

using nlohmann::json;
using Pointer = json::json_pointer;

namespace
{

// Turns the "mctp" member of a fixture into an MctpFixture and supplies the fixed errors that go
// with it. parseMctpFixture() goes through the endpoints, and parseEndpoint() builds each from one
// answer and any number of outcomes, which parseAnswer() and parseOutcome() read. A JSON pointer
// is passed down and extended at each level, so a FixtureError names the exact member at fault.
// Members that do not fit the chosen kind of outcome are refused instead of ignored, which is why
// the kind is settled before the optional members are read.
constexpr std::string_view ioError = "org.freedesktop.DBus.Error.IOError";
// The D-Bus wire format's limit for one array.
constexpr std::uint64_t maxArrayBytes = 64ULL * 1024 * 1024;

// Two digits make one byte, high half first: "0a1f" gives 0x0a and 0x1f. Empty text is valid and
// gives no bytes. Separators and a "0x" prefix are not skipped.
std::vector<std::uint8_t> parseHex(const std::string& text,
                                   const Pointer& where)
{
    // This also keeps text[i + 1] in the loop below within the string.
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
        // Must come before the shift, since a negative value marks a bad digit. The offset is that
        // of the first bad one in the pair: "0g" reports 1.
        if (high < 0 || low < 0)
        {
            throw FixtureError(where, jsonQuoted(text) +
                                          " is not hex bytes: bad digit at "
                                          "offset " +
                                          std::to_string(high < 0 ? i : i + 1));
        }
        // The shift binds tighter than the "or": for "1f" it is 16 | 15, which is 31.
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return bytes;
}

// The one member that says what kind of outcome this is.
const char* outcomeKind(const json& entry, const Pointer& where)
{
    const char* kinds[] = {"respond", "respondLength", "echo",
                           "error",   "reply",         "noResponse"};
    const char* kindName = nullptr;
    // The loop goes on after a hit so that a second kind is noticed. The error names the two in
    // the order of this list, not of the JSON. The pointer returned is to a string literal and
    // stays valid.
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
    return kindName;
}

// A silent endpoint's response after the daemon gave up: "lateResponse"
// and "lateTag" of a noResponse outcome.
void parseLateResponse(const json& entry, const Pointer& where,
                       Outcome& outcome)
{
    if (auto late = entry.find("lateResponse"); late != entry.end())
    {
        if (outcome.kind != Outcome::Kind::noResponse)
        {
            throw FixtureError(where / "lateResponse",
                               "\"lateResponse\" belongs to a noResponse "
                               "outcome");
        }
        // A flag of its own, because an empty "lateResponse" is still an answer and could not be
        // told from none by its bytes.
        outcome.answersLate = true;
        outcome.lateResponse =
            parseHex(requireString(*late, where / "lateResponse"),
                     where / "lateResponse");
    }
    if (auto tag = entry.find("lateTag"); tag != entry.end())
    {
        // Relies on the flag set just above, so "lateTag" has to be handled after "lateResponse".
        if (!outcome.answersLate)
        {
            throw FixtureError(where / "lateTag",
                               "\"lateTag\" belongs to a lateResponse");
        }
        outcome.lateTag =
            static_cast<std::uint8_t>(requireCount(*tag, where / "lateTag", 7));
    }
}

// Finds the one member that names the kind, reads its value, then checks each optional member
// against that kind. Members left out keep the defaults of Outcome, such as no delay.
Outcome parseOutcome(const json& entry, const Pointer& where)
{
    requireType(entry, where, json::value_t::object, "an outcome object");
    checkMembers(entry, where,
                 {"respond", "respondLength", "echo", "error", "message",
                  "reply", "noResponse", "extra", "delayMs", "lateResponse",
                  "lateTag"});
    const char* kindName = outcomeKind(entry, where);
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
        // maxArrayBytes is 67108864, so a length up to that limit fits in 32 bits and the cast
        // loses nothing.
        outcome.length =
            static_cast<std::uint32_t>(requireCount(value, at, maxArrayBytes));
    }
    else if (kind == "echo")
    {
        // Only the presence of the member chose this kind, so "echo": false would otherwise still
        // echo.
        if (value != json(true))
        {
            throw FixtureError(at, "echo must be true");
        }
        outcome.kind = Outcome::Kind::echo;
    }
    else if (kind == "error")
    {
        outcome.kind = Outcome::Kind::error;
        // true stands for the I/O error; anything else is read as an error name. No default text
        // is set here, unlike in parseAnswer(), so the text comes only from "message".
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
        // outcomeKind() returns one of six names and the other five are handled above, so this is
        // "reply".
        outcome.kind = Outcome::Kind::reply;
        outcome.args = parseTypedValues(value, at);
    }

    if (auto message = entry.find("message"); message != entry.end())
    {
        if (outcome.kind != Outcome::Kind::error)
        {
            throw FixtureError(where / "message",
                               "\"message\" belongs to an error outcome");
        }
        outcome.error.message = requireString(*message, where / "message");
    }
    if (auto extra = entry.find("extra"); extra != entry.end())
    {
        // Extra arguments follow the response bytes. An error or a silent endpoint has no bytes to
        // follow, and a reply already lists its arguments in full.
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
    if (auto delay = entry.find("delayMs"); delay != entry.end())
    {
        outcome.delayMs = static_cast<std::uint32_t>(
            requireCount(*delay, where / "delayMs", maxDelayMs));
    }
    // Comes after the kind is set, which it checks.
    parseLateResponse(entry, where, outcome);
    return outcome;
}

// Accepts "0" to "255" without leading zeros, so "7" and "07" cannot both stand for the same EID.
// The empty key is refused as well.
std::uint8_t parseEid(const std::string& key, const Pointer& where)
{
    const bool digits =
        !key.empty() && key.size() <= 3 &&
        std::all_of(key.begin(), key.end(),
                    [](char c) { return c >= '0' && c <= '9'; }) &&
        (key.size() == 1 || key[0] != '0');
    // At most three digits get as far as std::stoul, so the value is 999 or less and the
    // conversion can neither throw nor overflow. "256" passes the digit test and is refused here.
    if (!digits || std::stoul(key) > 255)
    {
        throw FixtureError(where,
                           "endpoint key " + jsonQuoted(key) +
                               " is not an EID in decimal (0 to 255)",
                           JsonPart::key);
    }
    return static_cast<std::uint8_t>(std::stoul(key));
}

AnswerOutcome parseAnswer(const json& entry, const Pointer& where)
{
    requireType(entry, where, json::value_t::object, "an answer object");
    checkMembers(entry, where, {"status", "error", "message", "delayMs"});
    AnswerOutcome answer;
    // Equal means both members are there or neither is, so one test refuses the two cases.
    if (entry.contains("status") == entry.contains("error"))
    {
        throw FixtureError(where, "an answer has one of status, error");
    }
    if (auto status = entry.find("status"); status != entry.end())
    {
        // The type is tested first, so the comparisons see only integers: 3.0 and "3" are refused
        // before them. The range check also makes the conversion to 32 bits exact.
        if (!status->is_number_integer() || *status < -128 || *status > 127)
        {
            throw FixtureError(where / "status",
                               "status must be an integer, -128 to 127");
        }
        answer.status = status->get<std::int32_t>();
    }
    else
    {
        // Exactly one of the two members exists, so this lookup cannot fail.
        const json& error = entry.at("error");
        answer.fails = true;
        answer.error.name = error == json(true)
                                ? std::string(ioError)
                                : parseErrorName(error, where / "error");
        // Only the short form true brings a standard text. A "message" is read later and replaces
        // it.
        if (error == json(true))
        {
            answer.error.message = "Input/output error";
        }
    }
    if (auto message = entry.find("message"); message != entry.end())
    {
        if (!answer.fails)
        {
            throw FixtureError(where / "message",
                               "\"message\" belongs to an error answer");
        }
        answer.error.message = requireString(*message, where / "message");
    }
    if (auto delay = entry.find("delayMs"); delay != entry.end())
    {
        answer.delayMs = static_cast<std::uint32_t>(
            requireCount(*delay, where / "delayMs", maxDelayMs));
    }
    return answer;
}

// Members left out keep the defaults of Endpoint: {} gives an endpoint that queues with status 0,
// fails no calls, has no script and echoes each payload.
Endpoint parseEndpoint(const json& entry, const Pointer& where)
{
    requireType(entry, where, json::value_t::object, "an endpoint object");
    checkMembers(entry, where,
                 {"failFirst", "script", "after", "default", "answer"});
    Endpoint endpoint;
    if (auto answer = entry.find("answer"); answer != entry.end())
    {
        endpoint.answer = parseAnswer(*answer, where / "answer");
    }
    if (auto failFirst = entry.find("failFirst"); failFirst != entry.end())
    {
        // The limit is the largest value the field can hold, so a bigger count is refused and not
        // cut down by the cast.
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
            // The index becomes part of the pointer, so an error in the third outcome is reported
            // at "script/2".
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
        // An empty script has nothing to start again. The test needs the script already read, so
        // "after" is handled below it whatever the order in the JSON.
        if (endpoint.repeat && endpoint.script.empty())
        {
            throw FixtureError(where / "after",
                               "after \"repeat\" needs a non-empty script");
        }
    }
    if (auto fallback = entry.find("default"); fallback != entry.end())
    {
        endpoint.fallback = parseOutcome(*fallback, where / "default");
    }
    return endpoint;
}

} // namespace

// Built on first use, so it is ready even when the initialisation of a static object in another
// source file asks for it. The reference stays valid until the program ends.
const ErrorReply& daemonFailure()
{
    static const ErrorReply failure{std::string(ioError), "Input/output error"};
    return failure;
}

// The error is taken by value and then moved, so passing the shared daemonFailure() copies it and
// leaves the original as it was.
Outcome errorOutcome(ErrorReply error)
{
    Outcome outcome;
    outcome.kind = Outcome::Kind::error;
    outcome.error = std::move(error);
    return outcome;
}

// Fills `mctp` while it reads, so after an exception it may hold some of the endpoints and should
// not be used. Members left out keep what `mctp` already has, which for a new one is the daemon's
// I/O error for unknown EIDs.
void parseMctpFixture(const json& entry, const Pointer& where,
                      MctpFixture& mctp)
{
    requireType(entry, where, json::value_t::object, "an object");
    checkMembers(entry, where, {"unknownEid", "endpoints"});
    if (auto unknown = entry.find("unknownEid"); unknown != entry.end())
    {
        mctp.unknownEid = parseOutcome(*unknown, where / "unknownEid");
    }
    if (auto endpoints = entry.find("endpoints"); endpoints != entry.end())
    {
        requireType(*endpoints, where / "endpoints", json::value_t::object,
                    "an object of endpoints by EID");
        for (const auto& [key, endpoint] : endpoints->items())
        {
            const Pointer at = where / "endpoints" / key;
            const std::uint8_t eid = parseEid(key, at);
            // emplace does not replace an entry, so an EID that `mctp` already holds is refused
            // and its first endpoint kept, even if it came from an earlier call with the same
            // object.
            if (!mctp.endpoints.emplace(eid, parseEndpoint(endpoint, at))
                     .second)
            {
                throw FixtureError(at, "EID " + std::to_string(eid) +
                                           " is given twice");
            }
        }
    }
}

// Has the same error name as daemonFailure() but a text of its own, so a log can tell an injected
// failure from the daemon's. One object is built on first use and shared by all callers.
const Outcome& failFirstOutcome()
{
    static const Outcome outcome =
        errorOutcome({std::string(ioError), "Injected failure (failFirst)"});
    return outcome;
}

} // namespace mpci::sim
