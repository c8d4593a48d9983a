// SPDX-License-Identifier: Apache-2.0
// Services that answer later than sd-bus waits, or not at all while they
// hang: each call gives up with its line, retries behave as documented, and
// replies that come too late never reach a later call.
#include "mpci.h"

#include "board.hpp"
#include "bus_call_timeout.hpp"
#include "bus_environment.hpp"
#include "consumer.hpp"
#include "library.hpp"
#include "simulator.hpp"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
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

// sd-bus reads this once, at its first method call in the process.
constexpr auto callTimeout = "300ms";
// Well past the timeout, so a reply this late is always too late.
constexpr int lateMs = 1500;

const std::string timedOut =
    callFailed("org.freedesktop.DBus.Error.Timeout: Connection timed out");

// Waits until replies the library gave up on have reached its connection,
// so a later call would see them if sd-bus handed them out.
void letLateRepliesArrive()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(lateMs + 300));
}

Board oneController()
{
    Board board;
    board.endpoint(8, vendor, 3, 0, 0);
    board.device("card0", vendor, rxc430, 3, 0);
    return board;
}

using CallTimeoutTest = ConsumerTest;

TEST_F(CallTimeoutTest, SlowAnswersFailTheirAttemptAndTheNextOneIsTried)
{
    struct Case
    {
        std::string name;
        json script;
        uint32_t attempts;
        int result;
        size_t timeouts;
        std::vector<uint8_t> response;
    };
    const json slow = {{"respond", "0bad"}, {"delayMs", lateMs}};
    const std::vector<Case> cases = {
        {"two slow answers, then a quick one",
         {slow, slow, {{"respond", "0a0b"}}},
         3,
         MPCI_OK,
         2,
         {0x0a, 0x0b}},
        {"every answer slow", {slow, slow, slow}, 3, MPCI_SEND_FAILED, 3, {}},
        // json::array: a one-element brace list of a json is a copy of it
        // under clang, an array of it under g++.
        {"one attempt, slow", json::array({slow}), 1, MPCI_SEND_FAILED, 1, {}},
        {"0 attempts make one, slow",
         json::array({slow}),
         0,
         MPCI_SEND_FAILED,
         1,
         {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        clearCallbacks();
        Board board;
        board.mctpEndpoint(8, {{"script", c.script},
                               {"default", {{"echo", true}}}});
        sim.emplace(board.fixture);

        const auto s = sendTo(8, {0x7e, 0x01}, c.attempts);
        EXPECT_EQ(s.result, c.result);
        EXPECT_EQ(s.out, repeated(failedLine, c.timeouts));
        EXPECT_EQ(s.err, repeated(timedOut + "\n", c.timeouts));
        EXPECT_EQ(s.respLen, c.response.size());
        EXPECT_EQ(s.response(), c.response);
        // Every attempt reached the daemon, none more.
        EXPECT_EQ(exchangeCount(*sim), c.timeouts + (c.result == MPCI_OK));
        if (c.result == MPCI_OK)
        {
            EXPECT_THAT(seen.responses, ElementsAre(c.response));
        }
        else
        {
            EXPECT_TRUE(seen.responses.empty());
            EXPECT_EQ(s.buffer, std::vector<uint8_t>(65, fill));
        }

        // The late answers ("0bad") are dropped: the next send gets its own.
        letLateRepliesArrive();
        clearCallbacks();
        const auto next = sendTo(8, {0x11, 0x22}, 1);
        EXPECT_EQ(next.result, MPCI_OK);
        EXPECT_EQ(next.err, "");
        EXPECT_THAT(next.response(), ElementsAre(0x11, 0x22));
        EXPECT_THAT(seen.responses, ElementsAre(ElementsAre(0x11, 0x22)));
    }
}

TEST_F(CallTimeoutTest, AHungDaemonFailsEveryAttemptUntilItResumes)
{
    Board board = oneController();
    board.mctpEndpoint(8, {{"default", {{"echo", true}}}});
    sim.emplace(board.fixture);
    {
        Hang hang(sim->pid());
        const auto s = sendTo(8, {0x7e, 0x02}, 2);
        EXPECT_EQ(s.result, MPCI_SEND_FAILED);
        EXPECT_EQ(s.respLen, 0u);
        EXPECT_EQ(s.out, repeated(failedLine, 2));
        EXPECT_EQ(s.err, repeated(timedOut + "\n", 2));
        EXPECT_TRUE(seen.responses.empty());
    }
    // Resumed, it answers the two abandoned calls and then this one; only
    // this one's answer is taken.
    letLateRepliesArrive();
    const auto s = sendTo(8, {0x33}, 1);
    EXPECT_EQ(s.result, MPCI_OK);
    EXPECT_THAT(s.response(), ElementsAre(0x33));
    EXPECT_THAT(seen.responses, ElementsAre(ElementsAre(0x33)));
    EXPECT_EQ(exchangeCount(*sim), 3u);
}

TEST_F(CallTimeoutTest, AHungServiceMakesTheRegistrationFindNothing)
{
    const std::string mapperTimedOut =
        "Error getting managed objects: sd_bus_call: "
        "org.freedesktop.DBus.Error.Timeout: Connection timed out\n";
    const std::string vendorTimedOut =
        "Failed to get property from " + endpointPath(8) +
        ": sd_bus_call: org.freedesktop.DBus.Error.Timeout: Connection timed "
        "out\n";
    struct Case
    {
        std::string name;
        std::vector<std::string> hungServices; // in a process of their own
        std::string err;
    };
    const std::vector<Case> cases = {
        {"the object mapper hangs",
         {mapperService},
         mapperTimedOut + mapperTimedOut},
        // Its endpoint cannot be read; the inventory still is.
        {"the MCTP daemon hangs", {mctpService}, vendorTimedOut},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        clearCallbacks();
        MCTP_RecvReq = nullptr;
        const Board board = oneController();
        std::vector<std::string> others;
        for (const char* s : {mapperService, mctpService, smbiosService})
        {
            if (std::find(c.hungServices.begin(), c.hungServices.end(), s) ==
                c.hungServices.end())
            {
                others.push_back(s);
            }
        }
        Simulator hung(board.fixture, SimOptions{.services = c.hungServices});
        Simulator rest(board.fixture, SimOptions{.services = others});
        {
            Hang hang(hung.pid());
            const auto r = registerConsumer();
            EXPECT_EQ(r.result, MPCI_NO_CTRL);
            EXPECT_EQ(r.out, noCtrlLine);
            EXPECT_EQ(r.err, c.err);
            EXPECT_TRUE(seen.eidTables.empty());
            EXPECT_EQ(MCTP_RecvReq, nullptr);
        }
        // Resumed, the service answers the abandoned calls; the next
        // registration gets its own answers and finds the controller.
        letLateRepliesArrive();
        const auto r = registerConsumer();
        EXPECT_EQ(r.result, MPCI_OK) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_THAT(seen.eidTables, ElementsAre(ElementsAre(8)));
    }
}

} // namespace
} // namespace mpci::test

const char* const mpci::test::busCallTimeout = mpci::test::callTimeout;
