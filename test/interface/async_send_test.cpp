// SPDX-License-Identifier: Apache-2.0
// mpci_send_msg_async against the simulated MCTP daemon, dispatched from a
// plain poll loop through mpci_get_fd, mpci_get_events, mpci_get_timeout
// and mpci_process.
#include "mpci.h"

#include "async_completions.hpp"
#include "board.hpp"
#include "captured_send.hpp"
#include "library.hpp"
#include "output_capture.hpp"
#include "simulator.hpp"
#include "text_lines.hpp"

#include <sys/socket.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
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

// Checks asynchronous sends from the caller's side: what they return, when and how often they
// complete, and what they print. A test typically describes its endpoints in a Board, passes it to
// serve(), starts sends through start() and polls with waitForAll() until as many completions were
// recorded as sends were accepted. The callbacks append to the file-wide `events`, which makes
// their relative order checkable. `events` and the recorded completions outlive a single test, so
// SetUp() clears them and TearDown() drains what is still in flight. Tests that loop over a table
// call forgetCompletions() before each case to keep the two counts comparable.
constexpr uint16_t vendor = 0x1000;

// The order of the receive callback and the done callbacks.
std::vector<std::string> events;
// Reads data[0] without looking at `len`, so it depends on the library skipping this callback for
// an empty response. A reply of 7f 01 02 from EID 8 is noted as "receive 8 3 127 0 0".
int receive(uint8_t eid, uint8_t* data, uint32_t len, uint32_t a, uint32_t b)
{
    events.push_back("receive " + std::to_string(eid) + " " +
                     std::to_string(len) + " " + std::to_string(data[0]) + " " +
                     std::to_string(a) + " " + std::to_string(b));
    return 0;
}
// Notes the call before throwing, so that a test can tell it ran.
int receiveThrows(uint8_t, uint8_t*, uint32_t, uint32_t, uint32_t)
{
    events.push_back("receive throws");
    throw std::runtime_error("host error");
}

class AsyncSendTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        Completions::clear();
        events.clear();
        MCTP_RecvReq = nullptr;
        connectLibrary();
        // A poll host asks for its descriptor before it sends; until then
        // the library takes it for one that processes the connection
        // itself.
        ASSERT_GE(mpci_get_fd(), 0);
        Completions::onDone = [](const Completion& c) {
            events.push_back("done " + std::to_string(c.eid) + " " +
                             std::to_string(c.status));
        };
    }

    // `sim` is a member and is destroyed only after this has run, so the simulator can still
    // answer while leftover sends drain.
    void TearDown() override
    {
        // Nothing may be left in flight for the next test.
        EXPECT_TRUE(
            pollUntil([&] { return Completions::seen.size() >= sent; }, 20s));
        Completions::clear();
    }

    // Counts only the sends the library accepted: a refused one never completes, and counting it
    // would make waitForAll() run into its time limit. Sends made directly with
    // mpci_send_msg_async() are not counted.
    int start(uint8_t eid, const std::vector<uint8_t>& request,
              uint32_t capacity, uint32_t attempts, uintptr_t context = 0)
    {
        const int r =
            completions.startAsync(eid, request, capacity, attempts, context);
        if (r == MPCI_OK)
        {
            ++sent;
        }
        return r;
    }

    // Starts a table's next case with nothing sent and nothing completed,
    // the two counts waitForAll() and TearDown() compare.
    void forgetCompletions()
    {
        Completions::seen.clear();
        sent = 0;
    }

    // Compares with >=, so a surplus completion still ends the wait; the tests check the exact
    // number afterwards.
    bool waitForAll()
    {
        return pollUntil([&] { return Completions::seen.size() >= sent; });
    }

    // emplace() destroys the simulator of the previous case before it builds the next one, so two
    // never run side by side and calls() covers the current case only.
    void serve(const Board& board)
    {
        sim.emplace(board.fixture);
    }

    Completions completions;
    // Sends accepted since the test began or since the last forgetCompletions().
    size_t sent = 0;
    // Empty until serve(); reading calls() before that is not allowed.
    std::optional<Simulator> sim;
};

TEST_F(AsyncSendTest, ASuccessCompletesOnceAfterTheReceiveCallback)
{
    Board board;
    board.mctpEndpoint(8, {{"default", {{"respond", "7f0102"}}}});
    serve(board);
    MCTP_RecvReq = receive;
    std::vector<uint8_t> request{0x7e, 0x10, 0x00};
    OutputCapture capture;
    ASSERT_EQ(start(8, request, 16, 1, 42), 0);
    // The request was copied: the caller's buffer is free at once.
    request.assign(3, 0);
    // Nothing has been processed since the send, so no completion may have been delivered, however
    // quick the reply.
    EXPECT_TRUE(Completions::seen.empty());
    ASSERT_TRUE(waitForAll());
    // Late duplicates would show up here.
    pollFor(200ms);
    const auto [out, err] = capture.finish();
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    ASSERT_EQ(Completions::seen.size(), 1u);
    const auto& c = Completions::seen[0];
    EXPECT_EQ(c.context, 42u);
    EXPECT_EQ(c.eid, 8);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.length, 3u);
    EXPECT_THAT(c.response, ElementsAre(0x7f, 0x01, 0x02));
    EXPECT_FALSE(c.insideSend);
    // 127 is 0x7f, the first byte of the response, and 3 its length.
    EXPECT_THAT(events, ElementsAre("receive 8 3 127 0 0", "done 8 0"));
    // The same method call as the blocking send.
    EXPECT_EQ(sim->calls().at(0).at("args"),
              json({8, {0x7e, 0x10, 0x00}, MPCI_RESPONSE_TIMEOUT_MS}));
}

TEST_F(AsyncSendTest, AttemptsAreRepeatedAtOnceUntilOneSucceeds)
{
    struct Case
    {
        std::string name;
        uint32_t attempts;
        // Calls the endpoint fails before it gives its default answer. 1000 is more than any case
        // attempts, so those cases never succeed.
        int failFirst;
        int status;
        size_t calls;
    };
    // 256 is the first count that does not fit in eight bits: cut to 0, it would make a single
    // attempt, as the first case does.
    const std::vector<Case> cases = {
        {"0 attempts make one, which fails", 0, 1000, 6, 1},
        {"3 attempts all fail", 3, 1000, 6, 3},
        {"two failures, then success", 3, 2, 0, 3},
        {"success at once", 3, 0, 0, 1},
        {"256 attempts all fail, the counter does not wrap", 256, 1000, 6, 256},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        forgetCompletions();
        events.clear();
        Board board;
        board.mctpEndpoint(8, {{"failFirst", c.failFirst},
                               {"default", {{"respondLength", 32}}}});
        serve(board);
        MCTP_RecvReq = receive;
        OutputCapture capture;
        ASSERT_EQ(start(8, {0x7e}, 32, c.attempts), 0);
        ASSERT_TRUE(waitForAll());
        // Goes on polling after the completion, so that an extra attempt or a second completion
        // would still be counted below.
        pollFor(100ms);
        const auto [out, err] = capture.finish();
        ASSERT_EQ(Completions::seen.size(), 1u);
        EXPECT_EQ(Completions::seen[0].status, c.status);
        EXPECT_EQ(Completions::seen[0].length, c.status == 0 ? 32u : 0u);
        EXPECT_EQ(sim->calls().size(), c.calls);
        // Only failed attempts print. Two failures followed by a success make 3 calls, so 3 - 1 =
        // 2 lines are expected on each stream.
        const size_t failures = c.status == 0 ? c.calls - 1 : c.calls;
        EXPECT_EQ(out, repeated(failedLine, failures));
        EXPECT_EQ(lineCount(err), failures);
        // A success leaves a receive and a done entry. A failure leaves one done entry in total,
        // not one for each attempt.
        EXPECT_EQ(events.size(), c.status == 0 ? 2u : 1u);
    }
}

TEST_F(AsyncSendTest, TheCapacityBoundsTheResponse)
{
    struct Case
    {
        std::string name;
        uint32_t capacity;
        size_t responseSize;
        int status;
    };
    const std::vector<Case> cases = {
        {"one byte too long fails every attempt", 16, 17, 6},
        {"exactly the capacity", 16, 16, 0},
        {"capacity 0 takes an empty response", 0, 0, 0},
        {"capacity 0 refuses one byte", 0, 1, 6},
        {"above 65535 is offered as 65535", 0xFFFFFFFF, 65535, 0},
        {"65536 is offered as 65535", 65536, 65535, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        forgetCompletions();
        events.clear();
        Board board;
        // The real daemon fails an empty response; the library's handling of
        // one is reached through an injected reply.
        const json outcome = c.responseSize == 0
                                 ? json{{"reply", {typed("ay", json::array())}}}
                                 : json{{"respondLength", c.responseSize}};
        board.mctpEndpoint(8, {{"default", outcome}});
        serve(board);
        MCTP_RecvReq = receive;
        OutputCapture capture;
        // Three attempts, so that a response over the capacity is seen to be retried: 17 bytes for
        // a capacity of 16 make three calls and three lines, while one that fits makes one call.
        ASSERT_EQ(start(8, {0x7e}, c.capacity, 3), 0);
        ASSERT_TRUE(waitForAll());
        const auto [out, err] = capture.finish();
        ASSERT_EQ(Completions::seen.size(), 1u);
        const auto& done = Completions::seen[0];
        EXPECT_EQ(done.status, c.status);
        // A failed send reports length 0, not the size of the response that was refused.
        EXPECT_EQ(done.length, c.status == 0 ? c.responseSize : 0u);
        EXPECT_EQ(done.response.size(), done.length);
        for (size_t i = 0; i < done.response.size(); ++i)
        {
            // The simulated response counts upwards and wraps after 255: byte 300 is 300 & 0xff =
            // 44. A shifted or truncated copy would show here.
            ASSERT_EQ(done.response[i], i & 0xff) << i;
        }
        EXPECT_EQ(sim->calls().size(), c.status == 0 ? 1u : 3u);
        EXPECT_EQ(out, c.status == 0 ? "" : repeated(failedLine, 3));
        // Too long is silent on standard error, as in the blocking send.
        EXPECT_EQ(err, "");
        // No receive callback for a failure or an empty response.
        EXPECT_EQ(events.size(), c.status == 0 && c.responseSize ? 2u : 1u);
    }
}

TEST_F(AsyncSendTest, RefusedSendsReturn6AndNeverComplete)
{
    Board board;
    board.mctpEndpoint(8, {{"default", {{"echo", true}}}});
    serve(board);
    // One byte more than the largest request accepted, so the first call below is refused for its
    // length alone.
    const std::vector<uint8_t> big(65536, 0x11);
    OutputCapture capture;
    EXPECT_EQ(mpci_send_msg_async(8, big.data(), 65536, 16, 1,
                                  Completions::record, nullptr),
              6);
    // The length goes far beyond the end of `big`, so the refusal has to come before any of the
    // data is read.
    EXPECT_EQ(mpci_send_msg_async(8, big.data(), 0xFFFFFFFF, 16, 1,
                                  Completions::record, nullptr),
              6);
    // Length and capacity are fine here; the missing done callback alone is the reason for the
    // refusal.
    EXPECT_EQ(mpci_send_msg_async(8, big.data(), 4, 16, 1, nullptr, nullptr),
              6);
    // The largest request is taken.
    ASSERT_EQ(start(8, std::vector<uint8_t>(65535, 0x22), 65535, 1), 0);
    ASSERT_TRUE(waitForAll());
    pollFor(100ms);
    ::bus.reset();
    // Without a connection the send is refused in the call itself, rather than accepted and
    // completed later with status 6.
    EXPECT_EQ(mpci_send_msg_async(8, big.data(), 4, 16, 1, Completions::record,
                                  nullptr),
              6);
    uint64_t usec = 0;
    // The functions for the poll loop report a negative errno value, where the sends return 6.
    EXPECT_EQ(mpci_get_fd(), -ENOTCONN);
    EXPECT_EQ(mpci_get_events(), -ENOTCONN);
    EXPECT_EQ(mpci_get_timeout(&usec), -ENOTCONN);
    EXPECT_EQ(mpci_process(), -ENOTCONN);
    // There is still no connection, yet the answer is -EINVAL: the null pointer is checked first.
    EXPECT_EQ(mpci_get_timeout(nullptr), -EINVAL);
    const auto [out, err] = capture.finish();
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    // Only the send of 65535 bytes completed and reached the daemon; the four refused ones left no
    // trace in either place.
    ASSERT_EQ(Completions::seen.size(), 1u);
    EXPECT_EQ(Completions::seen[0].length, 65535u);
    EXPECT_EQ(sim->calls().size(), 1u);
}

TEST_F(AsyncSendTest, ManyInFlightToSeveralEndpointsEachGetTheirOwnResponse)
{
    Board board;
    const std::vector<uint8_t> eids{8, 9, 10, 11, 12};
    for (const uint8_t eid : eids)
    {
        board.mctpEndpoint(eid, {{"default", {{"echo", true}}}});
    }
    serve(board);
    MCTP_RecvReq = receive;
    // 120 in flight, to five endpoints at once.
    constexpr unsigned perEndpoint = 24;
    // Each request names its endpoint and number, and varies in length.
    auto requestFor = [](uint8_t eid, unsigned i) {
        // Lengths run from 1 to 17 bytes. Number 20 gives 1 + 20 % 17 = 4 bytes: the EID, then
        // three bytes of 20.
        std::vector<uint8_t> r(1 + i % 17, static_cast<uint8_t>(i));
        r[0] = eid;
        return r;
    };
    for (unsigned i = 0; i < perEndpoint; ++i)
    {
        for (const uint8_t eid : eids)
        {
            // The context packs both parts, so 9005 is number 5 to EID 9. The checks below take it
            // apart with / and %, which works as long as perEndpoint stays below 1000.
            ASSERT_EQ(start(eid, requestFor(eid, i), 64, 1, eid * 1000u + i),
                      0);
        }
    }
    EXPECT_TRUE(Completions::seen.empty());
    ASSERT_TRUE(waitForAll());
    ASSERT_EQ(Completions::seen.size(), eids.size() * perEndpoint);
    std::vector<uintptr_t> contexts;
    for (const auto& c : Completions::seen)
    {
        SCOPED_TRACE(c.context);
        const auto eid = static_cast<uint8_t>(c.context / 1000);
        const auto i = static_cast<unsigned>(c.context % 1000);
        EXPECT_EQ(c.status, 0);
        EXPECT_EQ(c.eid, eid);
        EXPECT_EQ(c.response, requestFor(eid, i));
        contexts.push_back(c.context);
    }
    // std::unique() compares neighbours only, so the contexts are sorted first. If it returns the
    // old end, no context occurred twice.
    std::sort(contexts.begin(), contexts.end());
    EXPECT_EQ(std::unique(contexts.begin(), contexts.end()), contexts.end());
    // One receive and one done entry for each send: 2 * 5 * 24 = 240.
    EXPECT_EQ(events.size(), 2 * eids.size() * perEndpoint);
}

// The heap block of a finished send is kept for a later short one: each
// send, started after the one before it is done, takes the block that one
// left, whatever the two requests' lengths; then all of them at once.
TEST_F(AsyncSendTest, SendsOfAnyLengthReuseNoStaleBlock)
{
    Board board;
    board.mctpEndpoint(8, {{"default", {{"echo", true}}}});
    serve(board);
    const std::vector<size_t> lengths{64, 65, 2, 300, 1, 64, 1024, 16, 63};
    auto requestFor = [](size_t i, size_t length) {
        std::vector<uint8_t> r(length);
        for (size_t k = 0; k < length; ++k)
        {
            r[k] = static_cast<uint8_t>(i * 31 + k);
        }
        return r;
    };
    for (const bool oneAtATime : {true, false})
    {
        SCOPED_TRACE(oneAtATime ? "one at a time" : "all at once");
        forgetCompletions();
        for (size_t i = 0; i < lengths.size(); ++i)
        {
            ASSERT_EQ(
                start(8, requestFor(i, lengths[i]), MPCI_MAX_PAYLOAD, 1, i), 0);
            if (oneAtATime)
            {
                ASSERT_TRUE(waitForAll());
            }
        }
        ASSERT_TRUE(waitForAll());
        ASSERT_EQ(Completions::seen.size(), lengths.size());
        for (const auto& c : Completions::seen)
        {
            SCOPED_TRACE(c.context);
            EXPECT_EQ(c.status, 0);
            EXPECT_EQ(c.response, requestFor(c.context, lengths[c.context]));
        }
    }
}

TEST_F(AsyncSendTest, AnyNumberAtOnceAllGoOutInOrderAndCompleteOnce)
{
    struct Case
    {
        std::string name;
        unsigned count;
        int delayMs;
    };
    const std::vector<Case> cases = {
        // Slow enough that all would wait on the bus at once: far more
        // than dbus-daemon lets a connection wait for (128). The library
        // keeps MPCI_MAX_ASYNC_CALLS on the bus and the rest queued.
        {"1000 to a slow endpoint", 1000, 100},
        {"100000 to a quick one", 100000, 0},
    };
    // Each request names its send.
    auto requestFor = [](unsigned i) {
        // Three bytes, because two would repeat after 65536 sends and the larger case makes
        // 100000. Send 70000 is 0x011170 and becomes 01 11 70.
        return std::vector<uint8_t>{static_cast<uint8_t>(i >> 16),
                                    static_cast<uint8_t>(i >> 8),
                                    static_cast<uint8_t>(i)};
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        forgetCompletions();
        Board board;
        board.mctpEndpoint(
            8, {{"default", {{"echo", true}, {"delayMs", c.delayMs}}}});
        serve(board);
        OutputCapture capture;
        for (unsigned i = 0; i < c.count; ++i)
        {
            ASSERT_EQ(start(8, requestFor(i), 8, 1, i), 0);
        }
        EXPECT_TRUE(Completions::seen.empty());
        // The limit is raised to 300 seconds to leave room for the case with 100000 sends.
        ASSERT_TRUE(pollUntil(
            [&] { return Completions::seen.size() >= c.count; }, 300s));
        pollFor(100ms);
        const auto [out, err] = capture.finish();
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, "");
        // None lost, none doubled, each its own response.
        ASSERT_EQ(Completions::seen.size(), c.count);
        std::vector<bool> completed(c.count, false);
        // Bad completions are added up and checked once, so a general failure gives one message
        // instead of thousands.
        size_t wrong = 0;
        for (const auto& done : Completions::seen)
        {
            // Must hold before the context is used as an index into `completed`.
            ASSERT_LT(done.context, c.count);
            // A completion is wrong when its send had already completed, when it failed, or when
            // it carries another send's response.
            wrong += completed[done.context] || done.status != 0 ||
                     done.response !=
                         requestFor(static_cast<unsigned>(done.context));
            completed[done.context] = true;
        }
        EXPECT_EQ(wrong, 0u);
        // One call each, sent in the order the sends were started.
        const auto calls = sim->calls();
        ASSERT_EQ(calls.size(), c.count);
        for (unsigned i = 0; i < c.count; ++i)
        {
            // Argument 1 is the request, between the EID and the timeout.
            ASSERT_EQ(calls[i].at("args").at(1), json(requestFor(i))) << i;
        }
    }
}

TEST_F(AsyncSendTest, NoMoreThanTheBoundOfCallsWaitOnTheBusAtOnce)
{
    // Slow enough that every call the library lets out is still held by
    // the daemon when the last one goes out.
    Board board;
    board.mctpEndpoint(8, {{"default", {{"echo", true}, {"delayMs", 300}}}});
    serve(board);
    constexpr unsigned count = 100;
    for (unsigned i = 0; i < count; ++i)
    {
        ASSERT_EQ(start(8, {static_cast<uint8_t>(i)}, 8, 1, i), 0);
    }
    ASSERT_TRUE(pollUntil([&] { return Completions::seen.size() >= count; }));
    EXPECT_EQ(exchangeCount(*sim), count);
    EXPECT_EQ(peakOfHeldExchanges(*sim), MPCI_MAX_ASYNC_CALLS);
}

// Attempts that fail at once go on one a step, whether the send failed at
// once from the start (a closed connection) or its call was waiting when
// the bus went away, whose verdict then fails it: that step makes the next
// attempt (which fails at once), never another after it.
TEST_F(AsyncSendTest, OneProcessingStepMakesAtMostOneAttemptPerSend)
{
    struct Case
    {
        std::string name;
        bool dropWhileWaiting;
    };
    const std::vector<Case> cases = {
        {"closed before the send", false},
        {"the bus goes away while the call waits", true},
    };
    constexpr uint32_t attempts = 5;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        forgetCompletions();
        Board board;
        board.mctpEndpoint(8,
                           {{"default", {{"echo", true}, {"delayMs", 10000}}}});
        serve(board);
        connectLibrary();
        sd_bus* conn = mpci::test::libraryBus();
        if (!c.dropWhileWaiting)
        {
            sd_bus_close(conn);
        }
        OutputCapture inCall;
        ASSERT_EQ(start(8, {0x7e}, 8, attempts), 0);
        EXPECT_EQ(lineCount(inCall.finish().out), c.dropWhileWaiting ? 0u : 1u);
        if (c.dropWhileWaiting)
        {
            ASSERT_EQ(awaitExchanges(*sim, 1), 1u);
            ASSERT_EQ(shutdown(sd_bus_get_fd(conn), SHUT_RDWR), 0);
        }
        // The lines of each step: a failed attempt prints one line on
        // standard output. Only the step that runs the waiting call's
        // verdict prints two, its failure and the next attempt's.
        std::vector<size_t> perStep;
        for (int step = 0; step < 100 && Completions::seen.empty(); ++step)
        {
            OutputCapture capture;
            mpci_process();
            perStep.push_back(lineCount(capture.finish().out));
        }
        ASSERT_EQ(Completions::seen.size(), 1u);
        EXPECT_EQ(Completions::seen[0].status, MPCI_SEND_FAILED);
        size_t total = c.dropWhileWaiting ? 0 : 1;
        size_t twoLineSteps = 0;
        for (size_t lines : perStep)
        {
            EXPECT_LE(lines, c.dropWhileWaiting ? 2u : 1u);
            twoLineSteps += lines == 2 ? 1 : 0;
            total += lines;
        }
        EXPECT_EQ(twoLineSteps, c.dropWhileWaiting ? 1u : 0u);
        EXPECT_EQ(total, attempts);
    }
    connectLibrary();
}

TEST_F(AsyncSendTest, CompletionsFollowTheOrderOfTheReplies)
{
    // Sent in this order; the later ones answer sooner.
    const std::vector<std::pair<uint8_t, int>> delays = {
        {8, 900}, {9, 600}, {10, 300}, {11, 0}};
    Board board;
    for (const auto& [eid, ms] : delays)
    {
        board.mctpEndpoint(eid,
                           {{"default", {{"echo", true}, {"delayMs", ms}}}});
    }
    serve(board);
    for (const auto& [eid, ms] : delays)
    {
        ASSERT_EQ(start(eid, {eid}, 8, 1, eid), 0);
    }
    ASSERT_TRUE(waitForAll());
    std::vector<uint8_t> order;
    order.reserve(Completions::seen.size());
    for (const auto& c : Completions::seen)
    {
        order.push_back(c.eid);
    }
    EXPECT_THAT(order, ElementsAre(11, 10, 9, 8));
}

TEST_F(AsyncSendTest, AThrowingReceiveCallbackStillCompletesWithSuccess)
{
    Board board;
    board.mctpEndpoint(8, {{"default", {{"respond", "01"}}}});
    serve(board);
    MCTP_RecvReq = receiveThrows;
    // The done callback throws as well, so the library has to contain both exceptions; one that
    // got out would leave the poll loop and fail the test.
    Completions::onDone = [](const Completion&) {
        events.push_back("done");
        throw std::runtime_error("done throws too");
    };
    // With three attempts allowed, an exception mistaken for a failed send would show up as more
    // than one call.
    ASSERT_EQ(start(8, {0x7e}, 8, 3), 0);
    ASSERT_TRUE(waitForAll());
    pollFor(100ms);
    ASSERT_EQ(Completions::seen.size(), 1u);
    EXPECT_EQ(Completions::seen[0].status, 0);
    EXPECT_THAT(events, ElementsAre("receive throws", "done"));
    EXPECT_EQ(sim->calls().size(), 1u);
}

// The failed attempts of both paths, side by side: the same lines.
TEST_F(AsyncSendTest, FailedAttemptsPrintWhatTheBlockingSendPrints)
{
    struct Case
    {
        std::string name;
        // Null stands for no endpoint at EID 8 at all.
        json endpoint;
        bool closeConnection;
    };
    const json error = {{"default",
                         {{"error", "org.freedesktop.DBus.Error.IOError"},
                          {"message", "Injected"}}}};
    // Answers after 600 ms, well past the 250 ms call timeout set below, so each attempt gives up
    // before its reply comes.
    const json late = {{"default", {{"echo", true}, {"delayMs", 600}}}};
    // One byte more than the 8 that both sends offer room for.
    const json tooLong = {{"default", {{"respondLength", 9}}}};
    const json echo = {{"default", {{"echo", true}}}};
    const std::vector<Case> cases = {
        {"the daemon answers an error", error, false},
        {"the answer comes after the sd-bus timeout", late, false},
        {"the response is too long", tooLong, false},
        {"an unknown EID", json(), false},
        {"the connection is closed", echo, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        forgetCompletions();
        Board board;
        if (!c.endpoint.is_null())
        {
            board.mctpEndpoint(8, c.endpoint);
        }
        serve(board);
        connectLibrary();
        // In microseconds, so 250 ms. The timeout belongs to the connection and therefore has to
        // be set after connectLibrary().
        sd_bus_set_method_call_timeout(mpci::test::libraryBus(), 250000);
        if (c.closeConnection)
        {
            sd_bus_close(mpci::test::libraryBus());
        }
        uint8_t buffer[8];
        uint32_t len = sizeof(buffer);
        const uint8_t request[] = {0x7e};
        OutputCapture blocking;
        // The blocking send supplies the reference text. EID, request, capacity and the two
        // attempts match those of the asynchronous send below, so the output of both can be
        // compared as it is.
        EXPECT_EQ(mpci_send_msg(8, request, 1, buffer, &len, 2), 6);
        const auto expected = blocking.finish();

        OutputCapture async;
        ASSERT_EQ(start(8, {0x7e}, 8, 2), 0);
        // Holds for the closed connection too: the first attempt has already failed inside
        // start(), but its outcome may only be reported by later processing.
        EXPECT_TRUE(Completions::seen.empty());
        ASSERT_TRUE(waitForAll());
        const auto actual = async.finish();
        EXPECT_EQ(actual.out, expected.out);
        EXPECT_EQ(actual.err, expected.err);
        EXPECT_EQ(lineCount(actual.out), 2u);
        ASSERT_EQ(Completions::seen.size(), 1u);
        EXPECT_EQ(Completions::seen[0].status, 6);
        EXPECT_FALSE(Completions::seen[0].insideSend);
        // The late answers of the timeout case are dropped, not completed.
        pollFor(c.closeConnection ? 50ms : 800ms);
        EXPECT_EQ(Completions::seen.size(), 1u);
    }
    // The last case closed the connection; this leaves an open one for TearDown().
    connectLibrary();
}

TEST_F(AsyncSendTest, AttemptsThatFailAtOnceAreRetriedByTheProcessing)
{
    Board board;
    board.mctpEndpoint(8, {{"default", {{"echo", true}}}});
    serve(board);
    // On a closed connection an attempt fails without reaching the daemon, which is why calls() is
    // still empty at the end.
    sd_bus_close(mpci::test::libraryBus());
    // Made inside the call, they would take the call as long as they all
    // take.
    constexpr uint32_t attempts = 100000;
    OutputCapture inCall;
    ASSERT_EQ(start(8, {0x7e}, 8, attempts), 0);
    const auto during = inCall.finish();
    // The first attempt's lines only.
    EXPECT_EQ(during.out, failedLine);
    EXPECT_EQ(lineCount(during.err), 1u);
    EXPECT_TRUE(Completions::seen.empty());

    OutputCapture processing;
    // The done callback runs once, after the last attempt, so the first completion means that all
    // the attempts are over.
    ASSERT_TRUE(pollUntil([&] { return !Completions::seen.empty(); }, 300s));
    const auto after = processing.finish();
    ASSERT_EQ(Completions::seen.size(), 1u);
    EXPECT_EQ(Completions::seen[0].status, 6);
    EXPECT_FALSE(Completions::seen[0].insideSend);
    // One of the 100000 attempts was made inside the call, which leaves 99999 lines for the
    // processing on each stream.
    EXPECT_EQ(lineCount(after.out), attempts - 1);
    EXPECT_EQ(lineCount(after.err), attempts - 1);
    EXPECT_EQ(sim->calls().size(), 0u);
    connectLibrary();
}

TEST_F(AsyncSendTest, ABlockingSendLeavesTheAsyncCompletionsForLater)
{
    Board board;
    // Answers after 50 ms, while the blocking send to EID 9 waits 400 ms for its own reply, so the
    // asynchronous replies arrive in the middle of that call.
    board.mctpEndpoint(8, {{"default", {{"echo", true}, {"delayMs", 50}}}});
    board.mctpEndpoint(9,
                       {{"default", {{"respond", "0909"}, {"delayMs", 400}}}});
    serve(board);
    MCTP_RecvReq = receive;
    for (uint8_t i = 0; i < 3; ++i)
    {
        ASSERT_EQ(start(8, {i}, 8, 1, i), 0);
    }
    uint8_t buffer[8];
    uint32_t len = sizeof(buffer);
    const uint8_t request[] = {0x7e};
    ASSERT_EQ(mpci_send_msg(9, request, 1, buffer, &len, 1), 0);
    // The async replies came in during the blocking call and wait, queued.
    EXPECT_TRUE(Completions::seen.empty());
    // The blocking send runs its receive callback before it returns. None of the three waiting
    // responses has reached the callback yet.
    EXPECT_THAT(events, ElementsAre("receive 9 2 9 0 0"));
    uint64_t usec = 1;
    // Completions that wait are work due now, so the timeout is 0 and a poll loop does not sleep
    // on them. `usec` starts at 1 to show that the 0 was really written.
    EXPECT_EQ(mpci_get_timeout(&usec), 1);
    EXPECT_EQ(usec, 0u);
    ASSERT_TRUE(waitForAll());
    ASSERT_EQ(Completions::seen.size(), 3u);
    for (const auto& c : Completions::seen)
    {
        EXPECT_EQ(c.status, 0);
        EXPECT_EQ(c.response, std::vector<uint8_t>{uint8_t(c.context)});
    }
    // A blocking send from inside a done callback works too.
    Completions::onDone = [&](const Completion&) {
        // The capacity is passed by pointer, so each inner call starts with a fresh variable
        // instead of sharing `len` with the call above.
        uint32_t innerLen = sizeof(buffer);
        events.push_back(
            "inner " +
            std::to_string(mpci_send_msg(9, request, 1, buffer, &innerLen, 1)));
    };
    // The done callback refers to locals of this test, so the send has to complete before the test
    // returns; the wait below sees to that.
    ASSERT_EQ(start(8, {7}, 8, 1, 7), 0);
    ASSERT_TRUE(waitForAll());
    // The entry is added after the inner send has returned, so it follows the receive entry that
    // this send makes itself.
    EXPECT_EQ(events.back(), "inner 0");
}

TEST_F(AsyncSendTest, AForkedChildLeavesTheParentsDescriptorAlone)
{
    // The child inherits the descriptor the parent polls (one epoll set
    // for both): its calls into the library must not change what the
    // parent waits for.
    Board board;
    board.mctpEndpoint(8, {{"default", {{"echo", true}, {"delayMs", 300}}}});
    serve(board);
    // Asked for before fork(), so that the descriptor exists by then and is inherited.
    ASSERT_GE(mpci_get_fd(), 0);
    ASSERT_EQ(start(8, {0x7e}, 8, 1, 1), 0);
    OutputCapture capture;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // sd-bus refuses the parent's connection here.
        uint8_t buffer[8];
        uint32_t len = sizeof(buffer);
        const uint8_t request[] = {0x01};
        uint64_t usec = 0;
        // The checks are folded into one value because the child reports through its exit status
        // alone; a gtest failure recorded in the child would not reach the parent.
        const bool refused =
            mpci_send_msg(8, request, 1, buffer, &len, 1) == 6 &&
            mpci_get_fd() == -ECHILD && mpci_get_events() == -ECHILD &&
            mpci_get_timeout(&usec) == -ECHILD && mpci_process() == -ECHILD;
        // Its failure waits for processing here, not in the parent.
        mpci_send_msg_async(8, request, 1, 8, 1, Completions::record, nullptr);
        // _exit() runs no destructors or exit handlers, so the child does not tear down objects
        // that the parent still uses. It does not flush stdio either, hence this call.
        std::fflush(stdout);
        ::_exit(refused ? 0 : 1);
    }
    int status = 0;
    // The parent processes nothing while it waits here, so its own send is still open when the
    // child is gone.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    capture.finish();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent's reply still wakes it.
    ASSERT_TRUE(waitForAll());
    ASSERT_EQ(Completions::seen.size(), 1u);
    EXPECT_EQ(Completions::seen[0].status, 0);
    EXPECT_THAT(Completions::seen[0].response, ElementsAre(0x7e));
}

std::vector<uint8_t> reported;
// The "ctrlFound" entry marks where the registration's report falls among the done entries.
int collect(uint8_t count, EidEntry* table)
{
    events.push_back("ctrlFound");
    for (uint8_t i = 0; i < count; ++i)
    {
        reported.push_back(table[i].eid);
    }
    return 0;
}

TEST_F(AsyncSendTest, ARegistrationCompletesTheSendsInFlightFirst)
{
    Board board;
    board.endpoint(8, vendor, 3, 0, 0);
    board.device("card", vendor, 0x10E2, 3, 0);
    // The delay of 400 ms keeps all three sends unanswered when mpci_register() is called right
    // after them.
    board.mctpEndpoint(8, {{"default", {{"echo", true}, {"delayMs", 400}}}});
    serve(board);
    MCTP_RecvReq = receive;
    // A send from a callback the registration runs would go to the
    // connection it is replacing: refused.
    std::vector<int> resent;
    Completions::onDone = [&](const Completion& c) {
        events.push_back(
            "done " + std::to_string(c.eid) + " " + std::to_string(c.status));
        // Made without start(), so `sent` does not change and the wait below does not expect a
        // completion from it.
        resent.push_back(mpci_send_msg_async(8, nullptr, 0, 8, 1,
                                             Completions::record, nullptr));
    };
    for (uint8_t i = 0; i < 3; ++i)
    {
        ASSERT_EQ(start(8, {i}, 8, 1, i), 0);
    }
    OutputCapture capture;
    ASSERT_EQ(mpci_register(vendor, 0, collect, receive), 0);
    // The abandoned sends complete with 6 and without a receive entry, and all of them do so
    // before the registration reports its controllers.
    EXPECT_THAT(events,
                ElementsAre("done 8 6", "done 8 6", "done 8 6", "ctrlFound"));
    EXPECT_THAT(resent, ElementsAre(6, 6, 6));
    ASSERT_EQ(Completions::seen.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
    {
        // They are completed in the order in which they were started.
        EXPECT_EQ(Completions::seen[i].context, i);
        EXPECT_EQ(Completions::seen[i].length, 0u);
    }
    // Their late replies reach nobody.
    Completions::onDone = nullptr;
    // Longer than the 400 ms delay of the old replies, so one that still got through would fall
    // into this span.
    EXPECT_EQ(pollFor(700ms), 0u);
    // The new connection carries new sends.
    ASSERT_EQ(start(8, {5}, 8, 1, 5), 0);
    // `sent` is now 4 and three completions are already recorded, so this waits for just the new
    // one.
    ASSERT_TRUE(waitForAll());
    const auto [out, err] = capture.finish();
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    ASSERT_EQ(Completions::seen.size(), 4u);
    EXPECT_EQ(Completions::seen[3].status, 0);
    EXPECT_THAT(Completions::seen[3].response, ElementsAre(5));
}

} // namespace
} // namespace mpci::test
