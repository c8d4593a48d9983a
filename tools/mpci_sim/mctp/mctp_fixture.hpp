// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "fixture/value.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <vector>

namespace mpci::sim
{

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
    // noResponse: the endpoint answers after the daemon's wait ended; the
    // daemon signals the response nobody waits for (tag owner false).
    bool answersLate = false;
    std::vector<std::uint8_t> lateResponse;
    std::uint8_t lateTag = 0;
};

// The daemon's answer to SendMctpMessagePayload: `status` (0 queued, -1
// unknown EID or internal error, -3 bandwidth reserved for another EID),
// or an error reply; after `delayMs`.
struct AnswerOutcome
{
    std::int32_t status = 0;
    bool fails = false;
    ErrorReply error;
    std::uint32_t delayMs = 0;
};

struct Endpoint
{
    AnswerOutcome answer;
    std::uint32_t failFirst = 0;
    std::vector<Outcome> script;
    // After the script: start it again (true) or answer `fallback` (false).
    bool repeat = false;
    Outcome fallback;
};

// What the MCTP daemon's binding makes of every failure: EIO.
const ErrorReply& daemonFailure();

// An outcome that answers `error`.
Outcome errorOutcome(ErrorReply error);

// The MCTP daemon's part of a fixture, its "mctp" member.
struct MctpFixture
{
    // The answer for an EID without an endpoint.
    Outcome unknownEid = errorOutcome(daemonFailure());
    std::map<std::uint8_t, Endpoint> endpoints;
};

// Reads the fixture's "mctp" member into `mctp`; throws FixtureError
// naming the member at fault.
void parseMctpFixture(const nlohmann::json& entry,
                      const nlohmann::json::json_pointer& where,
                      MctpFixture& mctp);

// The error the responder gives for the first `failFirst` calls.
const Outcome& failFirstOutcome();

} // namespace mpci::sim
