// SPDX-License-Identifier: Apache-2.0
// Hosts that process the library's connection themselves, with their own
// sd_bus_process (a poll on sd_bus_get_fd, _events and _timeout, as an
// sdbusplus asio connection does) or sd-bus's own event sources: nothing in
// this program calls mpci_process, mpci_get_fd, mpci_get_events,
// mpci_get_timeout or mpci_attach_event, so the library's deferred work
// has only the host's processing of the connection to go on in.
#include "mpci.h"

#include "async_completions.hpp"
#include "board.hpp"
#include "exchange_ends.hpp"
#include "library.hpp"
#include "output_capture.hpp"
#include "sim_control.hpp"
#include "simulator.hpp"
#include "watch_reports.hpp"

#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <chrono>
#include <functional>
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

class HostProcessingTest : public WatchTest
{
  protected:
    void SetUp() override
    {
        WatchTest::SetUp();
        Completions::clear();
    }

    int start(uint8_t eid, const std::vector<uint8_t>& request,
              uint32_t attempts, uintptr_t context)
    {
        return completions.startAsync(eid, request, 8, attempts, context);
    }

    Completions completions;
};

// The two ways a host processes the connection without the library.
enum class Host
{
    ownPoll,
    sdBusEventSources,
};

TEST_F(HostProcessingTest, TheWatchReportsAChangeInEitherHost)
{
    struct Case
    {
        std::string name;
        Host host;
    };
    // sd-bus's event sources last: once the connection is attached to a
    // loop, the library's later calls put their source on it.
    const std::vector<Case> cases = {
        {"its own poll on sd-bus", Host::ownPoll},
        {"sd-bus's sources on an sd-event loop, attached after the watch",
         Host::sdBusEventSources},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        reports.clear();
        Simulator sim(twoControllers().fixture);
        ASSERT_EQ(registerQuietly(), MPCI_OK);
        ASSERT_EQ(mpci_watch(50, recordReport, nullptr), 0);
        sd_bus* conn = libraryBus();
        sd_event* loop = nullptr;
        if (c.host == Host::sdBusEventSources)
        {
            ASSERT_GE(sd_event_new(&loop), 0);
            ASSERT_GE(sd_bus_attach_event(conn, loop, 0), 0);
        }
        const auto process = [&](const std::function<bool()>& done) {
            return loop != nullptr ? runLoopUntil(loop, done, 20s)
                                   : processOwnUntil(conn, done, 20s);
        };

        // The settle deadline comes in the host's processing: the
        // re-discovery and the report follow.
        OutputCapture capture;
        Control control;
        control.removeObject(mctpService, endpointPath(9));
        const bool reported = process([] { return !reports.empty(); });
        capture.finish();
        ASSERT_TRUE(reported);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_THAT(reports[0].changes, ElementsAre(removed(9, 5, 1, 0x00E6)));
        EXPECT_EQ(reports[0].count, 1);
        EXPECT_EQ(tableHex().substr(0, rxc430At8.size()), rxc430At8);

        EXPECT_EQ(mpci_unwatch(), 0);
        if (loop != nullptr)
        {
            sd_bus_detach_event(conn);
            sd_event_unref(loop);
        }
    }
}

TEST_F(HostProcessingTest, SendsPastTheBoundCompleteInTheHostsProcessing)
{
    Board board;
    board.mctpEndpoint(8, {{"default", {{"echo", true}, {"delayMs", 100}}}});
    Simulator sim(board.fixture);
    connectLibrary();
    constexpr unsigned count = 100;
    for (unsigned i = 0; i < count; ++i)
    {
        ASSERT_EQ(start(8, {static_cast<uint8_t>(i)}, 1, i), 0);
    }
    ASSERT_TRUE(processOwnUntil(
        libraryBus(), [] { return Completions::seen.size() >= count; }, 60s));
    ASSERT_EQ(Completions::seen.size(), count);
    for (const auto& c : Completions::seen)
    {
        SCOPED_TRACE(c.context);
        EXPECT_EQ(c.status, 0);
        EXPECT_EQ(c.response, std::vector<uint8_t>{uint8_t(c.context)});
    }
    EXPECT_EQ(exchangeCount(sim), count);
}

// The bus goes away (as when it restarts) while sends wait on it and behind
// it: the host's processing runs sd-bus's verdict for each call, then
// nothing more. Every send completes all the same, and a send on the
// closed connection is refused, since nothing would complete it.
TEST_F(HostProcessingTest, SendsWaitingWhenTheBusGoesAwayAllComplete)
{
    Board board;
    board.mctpEndpoint(8, {{"default", {{"echo", true}, {"delayMs", 10000}}}});
    Simulator sim(board.fixture);
    connectLibrary();
    constexpr unsigned count = 100;
    for (unsigned i = 0; i < count; ++i)
    {
        ASSERT_EQ(start(8, {static_cast<uint8_t>(i)}, 3, i), 0);
    }
    sd_bus* conn = libraryBus();
    ASSERT_EQ(awaitExchanges(sim, MPCI_MAX_ASYNC_CALLS), MPCI_MAX_ASYNC_CALLS);
    ASSERT_EQ(shutdown(sd_bus_get_fd(conn), SHUT_RDWR), 0);

    OutputCapture capture;
    const bool all = processOwnUntil(
        conn, [] { return Completions::seen.size() >= count; }, 20s);
    const auto [out, err] = capture.finish();
    ASSERT_TRUE(all) << Completions::seen.size() << " completed";
    ASSERT_EQ(Completions::seen.size(), count);
    for (const auto& c : Completions::seen)
    {
        EXPECT_EQ(c.status, MPCI_SEND_FAILED) << c.context;
    }

    EXPECT_EQ(start(8, {0x7e}, 3, count), MPCI_SEND_FAILED);
    processOwnUntil(
        conn, [] { return false; }, 100ms);
    EXPECT_EQ(Completions::seen.size(), count);
    connectLibrary();
}

// The pause before an exchange's next attempt ends in the host's own
// processing, as the watch's deadlines do.
TEST_F(HostProcessingTest, AnExchangesPauseEndsInTheHostsProcessing)
{
    struct Case
    {
        std::string name;
        Host host;
    };
    // sd-bus's event sources last, as above.
    const std::vector<Case> cases = {
        {"its own poll on sd-bus", Host::ownPoll},
        {"sd-bus's sources on an sd-event loop", Host::sdBusEventSources},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Board board;
        board.mctpEndpoint(8, {{"failFirst", 2},
                               {"default", {{"respond", "7f"}}}});
        Simulator sim(board.fixture);
        connectLibrary();
        sd_bus* conn = libraryBus();
        sd_event* loop = nullptr;
        if (c.host == Host::sdBusEventSources)
        {
            ASSERT_GE(sd_event_new(&loop), 0);
            ASSERT_GE(sd_bus_attach_event(conn, loop, 0), 0);
        }
        ends.clear();
        const std::vector<uint8_t> request = {1};
        const auto x = exchangeFor(8, request, 8, 3, 0, 300);
        ASSERT_EQ(mpci_exchange_async(&x, recordEnd, nullptr), 0);
        const auto ended = [] { return !ends.empty(); };
        EXPECT_TRUE(loop != nullptr ? runLoopUntil(loop, ended, 20s)
                                    : processOwnUntil(conn, ended, 20s));
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].result, 0);
        EXPECT_EQ(ends[0].attemptsMade, 3u);
        const auto seen = payloadExchanges(sim.calls());
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_GE(shortestGapUs(seen), 300000u);
        if (loop != nullptr)
        {
            sd_bus_detach_event(conn);
            sd_event_unref(loop);
        }
    }
}

} // namespace
} // namespace mpci::test
