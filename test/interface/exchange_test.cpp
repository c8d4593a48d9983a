// SPDX-License-Identifier: Apache-2.0
// mpci_exchange and mpci_exchange_async against the simulated MCTP daemon:
// every kind of result through both calls, the wait the daemon is asked
// for, the attempts and the pauses between them.
#include "mpci.h"

#include "async_completions.hpp"
#include "board.hpp"
#include "exchange_ends.hpp"
#include "library.hpp"
#include "output_capture.hpp"
#include "simulator.hpp"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mpci::test
{
namespace
{

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Runs exchanges through the library and checks them from two sides: what the caller gets back and
// what the simulated daemon logged. A test describes its endpoints on a Board, starts the
// Simulator from that fixture, and then exchanges. runExchange reduces both calls to one Ended, so
// a single table of cases serves them both. Asynchronous ends arrive through recordEnd in the
// shared list ends, and only while the test polls, so the list must be empty before a new exchange
// starts. The fixture connects the library first; the daemon joins the bus later, inside each
// test.
constexpr uint8_t fillByte = 0xEE;

// Microseconds on CLOCK_MONOTONIC, so that the value can be compared directly with the absolute
// deadline from mpci_get_timeout. For example, 2 s and 500000 ns give 2000500.
uint64_t monotonicUs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

// How one exchange ended, through either call.
struct Ended
{
    // Holds what the call returned, unless an asynchronous end arrived: then the end's result
    // replaces it.
    int result = 0;
    std::vector<uint8_t> response;
    uint32_t responseLen = 0;
    // Only the asynchronous call tells it.
    std::optional<uint32_t> attemptsMade;
    std::string out;
    std::string err;
};

enum class Call
{
    blocking,
    async,
};

const char* nameOf(Call call)
{
    return call == Call::blocking ? "mpci_exchange" : "mpci_exchange_async";
}

// Runs one exchange to its end and gathers what the caller can observe. The output capture spans
// the whole run, including the polling, so a line printed during a later attempt is caught too.
Ended runExchange(Call call, const MpciExchange& x)
{
    Ended e;
    OutputCapture capture;
    if (call == Call::blocking)
    {
        // One byte more than the library may use, filled with a known value. With a capacity of 4
        // and a response of 4 bytes the buffer has 5, and buffer[4] must still hold 0xEE. The
        // capacity is capped at the maximum payload to bound the allocation.
        std::vector<uint8_t> buffer(
            std::min(x.capacity, MPCI_MAX_PAYLOAD) + size_t{1}, fillByte);
        // A value no case expects: a call that fails without setting the length shows up, since
        // failing cases expect 0. The copy below clamps the length to the buffer, so a stale 12345
        // does not run past its end.
        e.responseLen = 12345;
        e.result = mpci_exchange(&x, buffer.data(), &e.responseLen);
        // Nothing written past the response, nor after a failure.
        e.response.assign(buffer.begin(),
                          buffer.begin() +
                              static_cast<std::ptrdiff_t>(std::min<size_t>(
                                  e.responseLen, buffer.size())));
        EXPECT_EQ(buffer.at(e.responseLen), fillByte);
    }
    else
    {
        // An end left from an earlier exchange would satisfy the wait below at once and be read as
        // this one's.
        ends.clear();
        e.result =
            mpci_exchange_async(&x, recordEnd,
                                // NOLINTNEXTLINE(performance-no-int-to-ptr)
                                reinterpret_cast<void*>(uintptr_t{77}));
        // Only an accepted exchange owes an end. A refused one keeps the returned code as its
        // result, without waiting 60 s for nothing.
        if (e.result == 0)
        {
            EXPECT_TRUE(pollUntil([] { return !ends.empty(); }, 60s));
            // Exactly once.
            pollUntil([] { return false; }, 50ms);
            EXPECT_EQ(ends.size(), 1u);
        }
        // The list is still empty after a refusal or a wait that ran out, and then ends[0] must
        // not be read.
        if (!ends.empty())
        {
            EXPECT_EQ(ends[0].context, 77u);
            EXPECT_EQ(ends[0].eid, x.eid);
            e.result = ends[0].result;
            e.response = ends[0].response;
            e.responseLen = ends[0].length;
            e.attemptsMade = ends[0].attemptsMade;
        }
    }
    auto [out, err] = capture.finish();
    e.out = out;
    e.err = err;
    return e;
}

int receivedCalls = 0;
// Stands in as the library's receive callback and counts its runs. An exchange's response belongs
// to its caller alone, so the tests expect the count to stay 0.
int countReceive(uint8_t, uint8_t*, uint32_t, uint32_t, uint32_t)
{
    ++receivedCalls;
    return 0;
}

class ExchangeTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ends.clear();
        receivedCalls = 0;
        MCTP_RecvReq = countReceive;
        connectLibrary();
        // A poll host: it asks for its descriptor before it sends.
        ASSERT_GE(mpci_get_fd(), 0);
    }

    void TearDown() override
    {
        MCTP_RecvReq = nullptr;
    }

    // Optional, because a test has to finish its board before the daemon starts, and the table
    // test replaces the daemon for each row.
    std::optional<Simulator> sim;
};

// The exchanges the daemon received, in order.
std::vector<json> exchangesOf(const Simulator& sim)
{
    return payloadExchanges(sim.calls());
}

// Takes each row through both calls with a fresh daemon, then compares the result with the
// daemon's log. The log shows what the result alone can't: whether a failure was tried again, with
// what wait, and after what pause.
TEST_F(ExchangeTest, EveryKindOfResultThroughBothCalls)
{
    // The same error reply means two things, depending on when it comes. After 100 ms of a 1000 ms
    // wait it is before the half (500 ms) and gives -EHOSTUNREACH; after 400 ms of a 600 ms wait
    // it is past the half (300 ms) and counts as -ETIMEDOUT.
    const json ioErrorAfter100 = {{"error", true}, {"delayMs", 100}};
    const json ioErrorAfter400 = {{"error", true}, {"delayMs", 400}};
    struct Case
    {
        std::string name;
        // The endpoint's behaviour (EID 8); null: no endpoint, an EID the
        // daemon does not know; "absent": no daemon on the bus.
        json behaviour;
        uint32_t capacity;
        // The total number of attempts, not the number of repeats; 0 is taken as 1.
        uint32_t attempts;
        // 0 leaves the choice to the library, which then asks the daemon for 5000 ms.
        uint16_t waitMs;
        uint16_t retryDelayMs;
        int result;
        // Differs from attemptsMade when no daemon owns the name: both attempts count, yet none of
        // them reaches a log.
        size_t calls; // exchanges the daemon sees
        uint32_t attemptsMade;
        std::vector<uint8_t> response;
    };
    // An oversized or malformed reply ends the exchange at once: three attempts allowed, one call
    // seen. The other failures use up their attempts. A success stops them too: with failFirst 2
    // and three attempts, the third call brings the response.
    const std::vector<Case> cases = {
        {"a response",
         {{"default", {{"respond", "7f0102"}}}},
         16,
         3,
         0,
         0,
         0,
         1,
         1,
         {0x7f, 0x01, 0x02}},
        {"a response filling the capacity exactly",
         {{"default", {{"respondLength", 4}}}},
         4,
         1,
         0,
         0,
         0,
         1,
         1,
         {0, 1, 2, 3}},
        {"an unknown EID, refused at once, every attempt after the pause",
         nullptr,
         16,
         3,
         2000,
         150,
         -EHOSTUNREACH,
         3,
         3,
         {}},
        {"refused well before half the wait",
         {{"default", ioErrorAfter100}},
         16,
         1,
         1000,
         0,
         -EHOSTUNREACH,
         1,
         1,
         {}},
        {"refused after half the wait",
         {{"default", ioErrorAfter400}},
         16,
         1,
         600,
         0,
         -ETIMEDOUT,
         1,
         1,
         {}},
        {"a silent endpoint, the daemon waits as asked",
         {{"default", {{"noResponse", true}}}},
         16,
         2,
         300,
         100,
         -ETIMEDOUT,
         2,
         2,
         {}},
        {"no daemon on the bus", "absent", 16, 2, 0, 100, -ESRCH, 0, 2, {}},
        {"a response longer than the capacity, not tried again",
         {{"default", {{"respondLength", 17}}}},
         16,
         3,
         0,
         0,
         -EMSGSIZE,
         1,
         1,
         {}},
        {"an empty response, tried again",
         {{"default", {{"reply", {typed("ay", json::array())}}}}},
         16,
         2,
         0,
         50,
         -ENODATA,
         2,
         2,
         {}},
        {"a reply that is not one byte array, not tried again",
         {{"default", {{"reply", {typed("s", "no")}}}}},
         16,
         3,
         0,
         0,
         -EBADMSG,
         1,
         1,
         {}},
        {"another error reply, tried again",
         {{"default", {{"error", "org.freedesktop.DBus.Error.AccessDenied"}}}},
         16,
         2,
         0,
         0,
         -EIO,
         2,
         2,
         {}},
        {"two refusals, then a response",
         {{"failFirst", 2}, {"default", {{"respond", "01"}}}},
         16,
         3,
         0,
         100,
         0,
         3,
         3,
         {0x01}},
        {"0 attempts make one", nullptr, 16, 0, 0, 0, -EHOSTUNREACH, 1, 1, {}},
    };
    for (const Call call : {Call::blocking, Call::async})
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE(std::string(nameOf(call)) + ": " + c.name);
            Board board;
            // A null behaviour takes neither branch: the daemon is on the bus but has no endpoint
            // 8, which gives -EHOSTUNREACH, where an absent daemon gives -ESRCH.
            if (c.behaviour == "absent")
            {
                board.absent(mctpService);
            }
            else if (!c.behaviour.is_null())
            {
                board.mctpEndpoint(8, c.behaviour);
            }
            sim.emplace(board.fixture);
            const std::vector<uint8_t> request = {0x7e, 0x10};
            const auto x = exchangeFor(8, request, c.capacity, c.attempts,
                                       c.waitMs, c.retryDelayMs);
            const Ended e = runExchange(call, x);
            EXPECT_EQ(e.result, c.result);
            EXPECT_EQ(e.response, c.response);
            EXPECT_EQ(e.responseLen, c.response.size());
            if (call == Call::async)
            {
                EXPECT_EQ(e.attemptsMade, c.attemptsMade);
            }
            // The result says it all: no line, no receive callback.
            EXPECT_EQ(e.out, "");
            EXPECT_EQ(e.err, "");
            EXPECT_EQ(receivedCalls, 0);

            const auto seen = exchangesOf(*sim);
            ASSERT_EQ(seen.size(), c.calls);
            const uint16_t wait = c.waitMs != 0 ? c.waitMs : 5000;
            for (size_t i = 0; i < seen.size(); ++i)
            {
                // A further attempt repeats the first one unchanged: the same EID, payload and
                // wait.
                EXPECT_EQ(seen[i].at("args"), json({8, {0x7e, 0x10}, wait}));
                if (i > 0)
                {
                    // Each further attempt waited for its pause first.
                    const uint64_t gap = seen[i].at("atUs").get<uint64_t>() -
                                         seen[i - 1].at("atUs").get<uint64_t>();
                    // A lower bound only. The gap runs from call to call, so it also holds the
                    // time the daemon took to answer: the silent endpoint's 300 ms wait comes on
                    // top of its 100 ms pause.
                    EXPECT_GE(gap, uint64_t{c.retryDelayMs} * 1000) << i;
                }
            }
            sim.reset();
        }
    }
}

// Spoils one thing at a time in a record that is otherwise good, so that each -EINVAL has a single
// cause. The daemon's log at the end shows that none of the refused records was sent.
TEST_F(ExchangeTest, RecordsRefusedBeforeAnythingIsSent)
{
    Board board;
    board.mctpEndpoint(8, {{"default", {{"echo", true}}}});
    sim.emplace(board.fixture);
    // Must not be empty: the case with the null request relies on the length of 3 that stays in
    // the record.
    const std::vector<uint8_t> request = {1, 2, 3};
    const auto good = exchangeFor(8, request, 16, 3);
    struct Case
    {
        std::string name;
        std::function<void(MpciExchange&)> change;
    };
    const std::vector<Case> cases = {
        {"a size below the record's",
         [](MpciExchange& x) { x.size = sizeof(MpciExchange) - 1; }},
        {"a size of 0", [](MpciExchange& x) { x.size = 0; }},
        {"a request longer than the maximum",
         [](MpciExchange& x) { x.requestLen = MPCI_MAX_PAYLOAD + 1; }},
        {"a null request with a length",
         [](MpciExchange& x) { x.request = nullptr; }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        MpciExchange x = good;
        c.change(x);
        uint8_t buffer[16];
        uint32_t len = 99;
        EXPECT_EQ(mpci_exchange(&x, buffer, &len), -EINVAL);
        // Even a refused record sets the length to 0, so a caller that ignores the result does not
        // read stale bytes.
        EXPECT_EQ(len, 0u);
        EXPECT_EQ(mpci_exchange_async(&x, recordEnd, nullptr), -EINVAL);
    }
    uint8_t buffer[16];
    uint32_t len = 99;
    EXPECT_EQ(mpci_exchange(nullptr, buffer, &len), -EINVAL);
    EXPECT_EQ(mpci_exchange(&good, nullptr, &len), -EINVAL);
    EXPECT_EQ(mpci_exchange(&good, buffer, nullptr), -EINVAL);
    EXPECT_EQ(mpci_exchange_async(nullptr, recordEnd, nullptr), -EINVAL);
    EXPECT_EQ(mpci_exchange_async(&good, nullptr, nullptr), -EINVAL);
    // A larger record (a later version's) is taken.
    MpciExchange larger = good;
    // Only the size field grows; the 8 bytes it claims do not exist here, so the library must keep
    // to the fields it knows.
    larger.size = sizeof(MpciExchange) + 8;
    EXPECT_EQ(mpci_exchange(&larger, buffer, &len), 0);
    EXPECT_EQ(len, 3u);

    // Gives an asynchronous exchange accepted by mistake the time to go out and end before the
    // checks below.
    pollUntil([] { return false; }, 50ms);
    EXPECT_TRUE(ends.empty());
    // The one exchange is that of the larger record.
    EXPECT_EQ(exchangesOf(*sim).size(), 1u);
}

// The daemon and its endpoint are present throughout, so -ENOTCONN can only come from the state of
// the library's own connection.
TEST_F(ExchangeTest, NoConnectionIsNotConnected)
{
    Board board;
    board.mctpEndpoint(8, {{"default", {{"echo", true}}}});
    sim.emplace(board.fixture);
    const std::vector<uint8_t> request = {1};
    const auto x = exchangeFor(8, request, 16, 3);
    uint8_t buffer[16];
    uint32_t len = 99;

    // Before a registration: nothing is tried again, nothing completes.
    ::bus.reset();
    EXPECT_EQ(mpci_exchange(&x, buffer, &len), -ENOTCONN);
    EXPECT_EQ(len, 0u);
    // Without a connection the refusal is the return value itself, and recordEnd is not expected
    // to run.
    EXPECT_EQ(mpci_exchange_async(&x, recordEnd, nullptr), -ENOTCONN);

    // A closed connection.
    connectLibrary();
    ASSERT_GE(mpci_get_fd(), 0);
    // Closes the connection under the library, which still holds the object.
    sd_bus_close(libraryBus());
    EXPECT_EQ(mpci_exchange(&x, buffer, &len), -ENOTCONN);
    const Ended e = runExchange(Call::async, x);
    EXPECT_EQ(e.result, -ENOTCONN);
    // An empty optional does not equal 0, so this also proves that the end came through the
    // callback, with no attempt counted.
    EXPECT_EQ(e.attemptsMade, 0u);
    EXPECT_TRUE(exchangesOf(*sim).empty());
    connectLibrary();
}

TEST_F(ExchangeTest, ARegistrationCancelsAnExchangeInFlight)
{
    Board board;
    board.mctpEndpoint(8,
                       {{"default", {{"respond", "01"}, {"delayMs", 2000}}}});
    board.mctpEndpoint(9, {{"default", {{"error", true}}}});
    sim.emplace(board.fixture);
    const std::vector<uint8_t> request = {1};
    // One whose call waits for its reply, one that pauses before its next
    // attempt.
    const auto waiting = exchangeFor(8, request, 16, 1);
    // A pause of 10 s is far longer than the test takes, so this exchange can only end by being
    // cancelled.
    const auto pausing = exchangeFor(9, request, 16, 2, 0, 10000);
    ASSERT_EQ(mpci_exchange_async(&waiting, recordEnd, nullptr), 0);
    ASSERT_EQ(mpci_exchange_async(&pausing, recordEnd, nullptr), 0);
    ASSERT_TRUE(pollUntil([&] { return exchangesOf(*sim).size() == 2; }, 10s));
    // The refusal of the second is processed: it now pauses.
    pollUntil([] { return false; }, 200ms);
    ASSERT_TRUE(ends.empty());
    {
        OutputCapture capture;
        mpci_register(0x1000, 0, nullptr, nullptr);
        capture.finish();
    }
    // Checked without polling in between: both ends must have been delivered by the time
    // mpci_register returned. They come in the order the exchanges were started.
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[0].eid, 8);
    EXPECT_EQ(ends[0].result, -ECANCELED);
    EXPECT_EQ(ends[0].attemptsMade, 1u);
    EXPECT_EQ(ends[1].eid, 9);
    EXPECT_EQ(ends[1].result, -ECANCELED);
    EXPECT_EQ(ends[1].attemptsMade, 1u);
    pollUntil([] { return false; }, 100ms);
    EXPECT_EQ(ends.size(), 2u);
}

TEST_F(ExchangeTest, TheBlockingPauseLetsOtherThreadsIn)
{
    Board board;
    board.mctpEndpoint(5, {{"default", {{"echo", true}}}});
    sim.emplace(board.fixture);
    // EID 8 is unknown: refused at once, then a long pause.
    const std::vector<uint8_t> request = {1};
    const uint16_t pauseMs = 4000;
    const auto x = exchangeFor(8, request, 16, 2, 0, pauseMs);
    // Read by this thread while the other still runs, hence atomic. The plain result is read only
    // after join.
    std::atomic<bool> exchangeDone{false};
    int result = 0;
    std::thread exchanging([&] {
        uint8_t buffer[16];
        uint32_t len = 0;
        result = mpci_exchange(&x, buffer, &len);
        exchangeDone = true;
    });
    // Once the first attempt is over, another thread's send goes through
    // while the exchange pauses.
    ASSERT_EQ(awaitExchanges(*sim, 1), 1u);
    // Another EID than the pausing exchange's, so the daemon's log tells the two apart: 8, 5, 8.
    const auto other = exchangeFor(5, request, 16, 1);
    uint8_t buffer[16];
    uint32_t len = 0;
    EXPECT_EQ(mpci_exchange(&other, buffer, &len), 0);
    // Success alone would not show that the send overtook the pause; the first exchange must also
    // still be open.
    EXPECT_FALSE(exchangeDone.load());
    exchanging.join();
    EXPECT_EQ(result, -EHOSTUNREACH);
    const auto seen = exchangesOf(*sim);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].at("args").at(0), 8);
    EXPECT_EQ(seen[1].at("args").at(0), 5);
    EXPECT_EQ(seen[2].at("args").at(0), 8);
    // The other thread's call came during the pause, not after it.
    EXPECT_LT(seen[1].at("atUs").get<uint64_t>(),
              seen[0].at("atUs").get<uint64_t>() + uint64_t{pauseMs} * 1000);
}

TEST_F(ExchangeTest, TheAsynchronousPauseIsADeadlineTheHostSees)
{
    Board board;
    sim.emplace(board.fixture);
    const std::vector<uint8_t> request = {1};
    const auto x = exchangeFor(8, request, 16, 2, 0, 3000);
    ASSERT_EQ(mpci_exchange_async(&x, recordEnd, nullptr), 0);
    // Taken before any polling. The refusal is processed only later, so the pause can't start
    // earlier than this and its deadline is at least 3 s after it.
    const uint64_t started = monotonicUs();
    // Process until the refusal is in and the pause shows: while the call
    // waits for its reply, its own timeout (10 s) is the deadline.
    uint64_t until = 0;
    ASSERT_TRUE(pollUntil(
        [&] {
        const uint64_t now = monotonicUs();
        // The window picks out the pause's deadline: the call's own timeout, 10 s ahead, lies
        // above it. A refusal processed at 100.01 s gives a deadline of 103.01 s, which stays
        // within 3 s of any later now.
        return mpci_get_timeout(&until) == 1 && until > now + 1000000 &&
               until <= now + 3000000;
        },
        10s));
    EXPECT_GE(until, started + 3000000);
    EXPECT_EQ(exchangesOf(*sim).size(), 1u);
    EXPECT_TRUE(ends.empty());
    ASSERT_TRUE(pollUntil([] { return !ends.empty(); }, 20s));
    EXPECT_GE(monotonicUs(), until);
    EXPECT_EQ(ends[0].result, -EHOSTUNREACH);
    EXPECT_EQ(ends[0].attemptsMade, 2u);
}

// Starts 16 more than the bound, alternating exchanges and sends. Every start is accepted; those
// past the bound wait for their turn.
TEST_F(ExchangeTest, ExchangesShareTheSendsBoundOnTheBus)
{
    Board board;
    // The delay keeps the first calls open long enough for the others to pile up behind them.
    board.mctpEndpoint(8, {{"default", {{"echo", true}, {"delayMs", 1000}}}});
    sim.emplace(board.fixture);
    const size_t count = MPCI_MAX_ASYNC_CALLS + 16;
    const std::vector<uint8_t> request = {1};
    Completions::clear();
    for (size_t i = 0; i < count; ++i)
    {
        if (i % 2 == 0)
        {
            const auto x = exchangeFor(8, request, 16, 1);
            ASSERT_EQ(mpci_exchange_async(&x, recordEnd, nullptr), 0);
        }
        else
        {
            Completions completions;
            ASSERT_EQ(completions.startAsync(8, request, 16, 1, i), 0);
        }
    }
    ASSERT_TRUE(pollUntil(
        [&] { return ends.size() + Completions::seen.size() == count; }, 30s));
    // Equality checks both directions: the bound is reached and not passed. If exchanges and sends
    // were counted separately, each would have its own allowance and the peak would exceed it.
    EXPECT_EQ(peakOfHeldExchanges(*sim), MPCI_MAX_ASYNC_CALLS);
    for (const auto& end : ends)
    {
        EXPECT_EQ(end.result, 0);
        EXPECT_THAT(end.response, ElementsAre(1));
    }
    // The list is static and would carry over into a later test.
    Completions::clear();
}

} // namespace
} // namespace mpci::test
