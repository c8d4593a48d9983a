// SPDX-License-Identifier: Apache-2.0
// Asynchronous sends dispatched by an sd-event loop. The library remembers
// the loop it was given for the rest of the process, so these tests have a
// program of their own, and run in the order written.
#include "mpci.h"

#include "async_completions.hpp"
#include "board.hpp"
#include "exchange_ends.hpp"
#include "library.hpp"
#include "output_capture.hpp"
#include "simulator.hpp"

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mpci::test
{
namespace
{

using ::testing::ElementsAre;
using namespace std::chrono_literals;

constexpr uint16_t vendor = 0x1000;

Board fiveControllers()
{
    Board board;
    for (int i = 0; i < 5; ++i)
    {
        const int eid = 8 + i;
        board.endpoint(eid, vendor, 3 + i, 0, 0);
        board.device("card" + std::to_string(i), vendor, 0x10E2, 3 + i, 0);
        board.mctpEndpoint(eid,
                           {{"default", {{"echo", true}, {"delayMs", 100}}}});
    }
    return board;
}

class AsyncEventLoopTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        Completions::clear();
    }
    void TearDown() override
    {
        Completions::clear();
    }
    Completions completions;
};

TEST_F(AsyncEventLoopTest, AConnectionTheHostAttachedStaysOnItsLoop)
{
    Simulator sim(fiveControllers().fixture);
    connectLibrary();
    sd_event* hostLoop = nullptr;
    sd_event* otherLoop = nullptr;
    ASSERT_GE(sd_event_new(&hostLoop), 0);
    ASSERT_GE(sd_event_new(&otherLoop), 0);
    ASSERT_GE(sd_bus_attach_event(mpci::test::libraryBus(), hostLoop, 0), 0);
    // Counts as attached: the connection stays where the host put it.
    EXPECT_EQ(mpci_attach_event(otherLoop), 0);
    EXPECT_EQ(sd_bus_get_event(mpci::test::libraryBus()), hostLoop);
    for (uint8_t eid = 8; eid < 13; ++eid)
    {
        ASSERT_EQ(completions.startAsync(eid, {eid, 1}, 8, 1, eid), 0);
    }
    EXPECT_TRUE(
        runLoopUntil(hostLoop, [] { return Completions::seen.size() == 5; }));
    for (const auto& c : Completions::seen)
    {
        EXPECT_EQ(c.status, 0);
        EXPECT_THAT(c.response, ElementsAre(c.eid, 1));
    }
    sd_bus_detach_event(mpci::test::libraryBus());
    ::bus.reset();
    sd_event_unref(hostLoop);
    sd_event_unref(otherLoop);
}

int noteController(uint8_t, EidEntry*)
{
    return 0;
}

TEST_F(AsyncEventLoopTest, TheThreadsDefaultLoopDispatchesEveryConnection)
{
    Simulator sim(fiveControllers().fixture);
    // Before any connection: remembered, and used by the registration's.
    ASSERT_EQ(mpci_attach_event(nullptr), 0);
    sd_event* loop = nullptr;
    ASSERT_GE(sd_event_default(&loop), 0);
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round);
        Completions::seen.clear();
        OutputCapture quiet;
        ASSERT_EQ(mpci_register(vendor, 0, noteController, nullptr), 0);
        quiet.finish();
        for (uint8_t i = 0; i < 5; ++i)
        {
            ASSERT_EQ(completions.startAsync(eidList[i].eid, {i}, 8, 1, i), 0);
        }
        // The library's own source on the loop dispatches it, under the
        // library's lock; sd-bus's unlocked ones are never attached.
        EXPECT_EQ(sd_bus_get_event(mpci::test::libraryBus()), nullptr);
        EXPECT_TRUE(
            runLoopUntil(loop, [] { return Completions::seen.size() == 5; }));
        for (const auto& c : Completions::seen)
        {
            EXPECT_EQ(c.status, 0);
            EXPECT_EQ(c.response, std::vector<uint8_t>{uint8_t(c.context)});
            EXPECT_FALSE(c.insideSend);
        }
    }
    sd_event_unref(loop);
}

TEST_F(AsyncEventLoopTest, FailuresBeforeAnyProcessingComeThroughTheLoop)
{
    Simulator sim(fiveControllers().fixture);
    OutputCapture capture;
    ASSERT_EQ(mpci_register(vendor, 0, noteController, nullptr), 0);
    // The new connection goes to the loop remembered above, the thread's
    // default one.
    ASSERT_EQ(completions.startAsync(8, {1}, 8, 1, 1), 0);
    sd_event* loop = nullptr;
    ASSERT_GE(sd_event_default(&loop), 0);
    // On a closed connection every attempt fails at once: the first fails
    // inside the call (the two behind it wait for it), the second and the
    // completions come from the loop.
    sd_bus_close(mpci::test::libraryBus());
    capture.finish();
    OutputCapture inCalls;
    for (uintptr_t i = 0; i < 3; ++i)
    {
        ASSERT_EQ(completions.startAsync(8, {2}, 8, 2, 10 + i), 0);
    }
    const auto during = inCalls.finish();
    EXPECT_EQ(during.out, "Failed VTQ_sendPCIeCmd\n");
    EXPECT_EQ(Completions::seen.size(), 0u);
    OutputCapture fromTheLoop;
    EXPECT_TRUE(
        runLoopUntil(loop, [] { return Completions::seen.size() == 3; }));
    auto [out, err] = fromTheLoop.finish();
    out = during.out + out;
    err = during.err + err;
    std::vector<uintptr_t> contexts;
    for (const auto& c : Completions::seen)
    {
        EXPECT_EQ(c.status, 6);
        EXPECT_FALSE(c.insideSend);
        contexts.push_back(c.context);
    }
    EXPECT_THAT(contexts, ElementsAre(10, 11, 12));
    std::string failed;
    std::string refused;
    for (int i = 0; i < 6; ++i)
    {
        failed += "Failed VTQ_sendPCIeCmd\n";
        refused += "D-Bus method call failed: sd_bus_call: "
                   "System.Error.ENOTCONN: Transport endpoint is not "
                   "connected\n";
    }
    // Two attempts for each of the three.
    EXPECT_EQ(out, failed);
    EXPECT_EQ(err, refused);
    // Closing dropped the reply the first one waited for; the next
    // registration completes it, and opens a fresh connection on the same
    // loop.
    Completions::seen.clear();
    OutputCapture quiet;
    ASSERT_EQ(mpci_register(vendor, 0, noteController, nullptr), 0);
    quiet.finish();
    ASSERT_EQ(Completions::seen.size(), 1u);
    EXPECT_EQ(Completions::seen[0].context, 1u);
    EXPECT_EQ(Completions::seen[0].status, 6);
    Completions::seen.clear();
    ASSERT_EQ(completions.startAsync(9, {3}, 8, 1, 3), 0);
    EXPECT_TRUE(
        runLoopUntil(loop, [] { return Completions::seen.size() == 1; }));
    EXPECT_EQ(Completions::seen.at(0).status, 0);
    sd_event_unref(loop);
}

TEST_F(AsyncEventLoopTest, DoneCallbacksMayCallIntoTheLibraryAgain)
{
    Simulator sim(fiveControllers().fixture);
    OutputCapture quiet;
    ASSERT_EQ(mpci_register(vendor, 0, noteController, nullptr), 0);
    // The loop remembered above, the thread's default one.
    sd_event* loop = nullptr;
    ASSERT_GE(sd_event_default(&loop), 0);
    struct Call
    {
        std::string name;
        std::function<int()> call;
        int result;
    };
    const std::vector<Call> calls =
        {
            {"nested processing is refused", [] { return mpci_process(); },
             -EBUSY},
            {"a blocking send",
             [] {
        uint8_t buffer[8];
        uint32_t len = sizeof(buffer);
        const uint8_t request[] = {0x31};
        return mpci_send_msg(9, request, 1, buffer, &len, 1);
             },
             MPCI_OK},
            {"another asynchronous send",
             [this] { return completions.startAsync(10, {0x32}, 8, 1, 3); },
             MPCI_OK},
            {"a registration",
             [] { return mpci_register(vendor, 0, noteController, nullptr); },
             MPCI_OK},
    };
    struct Way
    {
        std::string name;
        std::function<bool(const std::function<bool()>&)> dispatchUntil;
    };
    const std::vector<Way> ways =
        {
            {"the library's loop",
             [loop](const std::function<bool()>& done) {
        return runLoopUntil(loop, done);
             }},
            {"mpci_process",
             [](const std::function<bool()>& done) { return pollUntil(done); }},
    };
    auto completed = [](uintptr_t context) {
        return std::any_of(Completions::seen.begin(), Completions::seen.end(),
                           [&](const Completion& c) {
            return c.context == context;
        });
    };
    for (const auto& way : ways)
    {
        for (const auto& c : calls)
        {
            SCOPED_TRACE(way.name + ": " + c.name);
            Completions::clear();
            std::vector<int> results;
            Completions::onDone = [&](const Completion& done) {
                if (done.context == 1)
                {
                    results.push_back(c.call());
                }
            };
            ASSERT_EQ(completions.startAsync(8, {0x30}, 8, 1, 1), 0);
            EXPECT_TRUE(way.dispatchUntil([&] { return !results.empty(); }));
            EXPECT_THAT(results, ElementsAre(c.result));
            // Sends go on on the same way afterwards, on the connection a
            // registration from the callback opened too.
            ASSERT_EQ(completions.startAsync(9, {0x33}, 8, 1, 2), 0);
            EXPECT_TRUE(way.dispatchUntil([&] {
                return completed(2) &&
                       (c.name != "another asynchronous send" || completed(3));
            }));
            for (const auto& done : Completions::seen)
            {
                EXPECT_EQ(done.status, 0) << done.context;
            }
        }
    }
    quiet.finish();
    sd_event_unref(loop);
}

// A source of the host's own that wants `left` more turns of the loop.
struct HostWork
{
    uint32_t left = 0;
    uint32_t turns = 0;
};

int takeTurn(sd_event_source* source, void* userdata)
{
    auto& work = *static_cast<HostWork*>(userdata);
    ++work.turns;
    if (--work.left != 0)
    {
        sd_event_source_set_enabled(source, SD_EVENT_ONESHOT);
    }
    return 0;
}

TEST_F(AsyncEventLoopTest, RetriesLeaveTheLoopToTheHostsOwnSources)
{
    Simulator sim(fiveControllers().fixture);
    OutputCapture capture;
    ASSERT_EQ(mpci_register(vendor, 0, noteController, nullptr), 0);
    ASSERT_EQ(completions.startAsync(8, {1}, 8, 1, 1), 0);
    // The loop remembered above, the thread's default one.
    sd_event* loop = nullptr;
    ASSERT_GE(sd_event_default(&loop), 0);
    ASSERT_TRUE(
        runLoopUntil(loop, [] { return Completions::seen.size() == 1; }));

    // Every attempt on a closed connection fails at once, and the loop
    // makes the next ones; the host's work that is due goes first.
    sd_bus_close(mpci::test::libraryBus());
    constexpr uint32_t attempts = 10000;
    ASSERT_EQ(completions.startAsync(8, {2}, 8, attempts, 2), 0);
    HostWork work{1000};
    sd_event_source* host = nullptr;
    ASSERT_GE(sd_event_add_defer(loop, &host, takeTurn, &work), 0);
    uint32_t turnsAtCompletion = 0;
    Completions::onDone = [&](const Completion&) {
        turnsAtCompletion = work.turns;
    };
    EXPECT_TRUE(
        runLoopUntil(loop, [] { return Completions::seen.size() == 2; }));
    sd_event_source_disable_unref(host);
    const auto [out, err] = capture.finish();
    EXPECT_EQ(Completions::seen.at(1).status, 6);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), attempts);
    EXPECT_EQ(turnsAtCompletion, 1000u);
    sd_event_unref(loop);
}

// The pause before an exchange's next attempt is a deadline of the
// library's source: the loop wakes for it, and for nothing else here.
TEST_F(AsyncEventLoopTest, AnExchangesPauseEndsOnTheLoop)
{
    Board board;
    board.mctpEndpoint(8, {{"failFirst", 2}, {"default", {{"respond", "7f"}}}});
    Simulator sim(board.fixture);
    connectLibrary();
    sd_event* loop = nullptr;
    ASSERT_GE(sd_event_default(&loop), 0);
    ends.clear();
    const std::vector<uint8_t> request = {1};
    const auto x = exchangeFor(8, request, 8, 3, 0, 300);
    ASSERT_EQ(mpci_exchange_async(&x, recordEnd, nullptr), 0);
    // The loop waits with no timeout of its own, so that only the sources'
    // deadlines wake it; a guard of 20 s ends a wait that nothing ends.
    bool expired = false;
    sd_event_source* guard = nullptr;
    ASSERT_GE(sd_event_add_time_relative(
                  loop, &guard, CLOCK_MONOTONIC, 20000000, 0,
                  [](sd_event_source*, uint64_t, void* flag) {
        *static_cast<bool*>(flag) = true;
        return 0;
                  },
                  &expired),
              0);
    while (ends.empty() && !expired)
    {
        sd_event_run(loop, UINT64_MAX);
    }
    sd_event_source_disable_unref(guard);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].result, 0);
    EXPECT_EQ(ends[0].response, std::vector<uint8_t>{0x7f});
    EXPECT_EQ(ends[0].attemptsMade, 3u);
    const auto seen = payloadExchanges(sim.calls());
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_GE(shortestGapUs(seen), 300000u);
    sd_event_unref(loop);
}

} // namespace
} // namespace mpci::test
