// SPDX-License-Identifier: Apache-2.0
// The send's request record and the retry rule both sends follow, without a
// bus: how many attempts a send makes when each one fails, and what a failed
// attempt prints.
#include "harness/cerr_capture.hpp"
#include "interface/send_attempts.hpp"

#include <cerrno>
#include <cstdint>
#include <iostream>
#include <ostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace mpci
{
namespace
{

// A timed-out sd_bus_call with the given kind. The errno and call name matter to the
// FailedExchange test below, whose expected line spells out both.
CallFailure failure(CallFailure::Kind kind, bool mayStillBeAnswered = false)
{
    return {{ETIMEDOUT, "sd_bus_call"}, mayStillBeAnswered, kind};
}

// The attempts a send makes when every one fails as `failed` does.
uint32_t attemptsMade(uint32_t attempts, const CallFailure& failed)
{
    uint32_t attempt = 0;
    // Starts at 1 because the first attempt is made before the rule is asked. With 3 allowed,
    // anotherAttempt says yes twice and then no, which gives 3.
    uint32_t made = 1;
    // anotherAttempt advances `attempt` itself, so the loop must not increment it as well.
    while (anotherAttempt(attempt, attempts, failed))
    {
        ++made;
    }
    return made;
}

struct RetryCase
{
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    uint32_t attempts;
    CallFailure::Kind kind;
    bool mayStillBeAnswered;
    uint32_t made;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in RetryCase's namespace;
// without it a failure shows the parameter as raw bytes.
void PrintTo(const RetryCase& c, std::ostream* os)
{
    *os << c.name;
}

class RetryRule : public ::testing::TestWithParam<RetryCase>
{};

TEST_P(RetryRule, MakesTheAttemptsTheCallerAllows)
{
    const auto& c = GetParam();
    EXPECT_EQ(attemptsMade(c.attempts, failure(c.kind, c.mayStillBeAnswered)),
              c.made);
}

using Kind = CallFailure::Kind;

INSTANTIATE_TEST_SUITE_P(
    Cases, RetryRule,
    ::testing::Values(
        RetryCase{"NoneAllowedStillMakesOne", 0, Kind::failedCall, false, 1},
        RetryCase{"One", 1, Kind::failedCall, false, 1},
        RetryCase{"Three", 3, Kind::failedCall, false, 3},
        // Every kind of failure is a failed attempt, a response too long
        // included.
        RetryCase{"WrongShapeIsRetried", 3, Kind::wrongShape, false, 3},
        RetryCase{"TooLongIsRetried", 3, Kind::tooLong, false, 3},
        // Another attempt would make a second request the daemon answers.
        RetryCase{"NoneAfterOneThatMayStillBeAnswered", 3, Kind::failedCall,
                  true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The parameterized cases run as Cases/RetryRule, so this plain test can share the suite name
// without a clash.
TEST(RetryRule, CountsUpToTheLargestCountWithoutWrappingRound)
{
    // Two below the maximum leaves room for one more attempt. The refused call still advances the
    // count, to UINT32_MAX, and stops there; a wrap to 0 would let the retries start over.
    uint32_t attempt = UINT32_MAX - 2;
    const CallFailure failed = failure(Kind::failedCall);
    EXPECT_TRUE(anotherAttempt(attempt, UINT32_MAX, failed));
    EXPECT_EQ(attempt, UINT32_MAX - 1);
    EXPECT_FALSE(anotherAttempt(attempt, UINT32_MAX, failed));
    EXPECT_EQ(attempt, UINT32_MAX);
}

TEST(SendRequest, CarriesTheCallersValuesWithTheCapacityClamped)
{
    const uint8_t bytes[] = {0x7e, 0x01};
    const struct
    {
        uint32_t capacity;
        uint16_t clamped;
    } cases[] = {
        {0, 0},
        {64, 64},
        {MPCI_MAX_PAYLOAD, MPCI_MAX_PAYLOAD},
        {MPCI_MAX_PAYLOAD + 1, MPCI_MAX_PAYLOAD},
        {UINT32_MAX, MPCI_MAX_PAYLOAD},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.capacity);
        // The length given is larger than the two-byte array, so this relies on sendRequest
        // storing pointer and length without reading the bytes.
        const SendRequest request =
            sendRequest(9, bytes, MPCI_MAX_PAYLOAD, c.capacity, 4);
        EXPECT_EQ(request.capacity, c.clamped);
        EXPECT_EQ(request.payload.eid, 9);
        // Compares addresses: the request points at the caller's bytes and holds no copy, so they
        // must outlive it.
        EXPECT_EQ(request.payload.bytes, bytes);
        EXPECT_EQ(request.payload.length, MPCI_MAX_PAYLOAD);
        EXPECT_EQ(request.payload.waitMs, MPCI_RESPONSE_TIMEOUT_MS);
        EXPECT_EQ(request.attempts, 4U);
    }
}

using mpci::test::CerrCapture;

TEST(FailedExchange, PrintsTheCallsErrorButNotATooLongResponse)
{
    const std::string line =
        "D-Bus method call failed: sd_bus_call: "
        "org.freedesktop.DBus.Error.Timeout: Connection timed out\n";
    const struct
    {
        Kind kind;
        std::string printed;
    } cases[] = {
        {Kind::failedCall, line},
        {Kind::wrongShape, line},
        {Kind::tooLong, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(static_cast<int>(c.kind));
        // A fresh capture for each case, so one case's line cannot show up in the next.
        CerrCapture err;
        reportFailedExchange(failure(c.kind));
        EXPECT_EQ(err.str(), c.printed);
    }
}

} // namespace
} // namespace mpci
