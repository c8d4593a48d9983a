// SPDX-License-Identifier: Apache-2.0
// An exchange the endpoint needs 30 s for, longer than sd-bus's default call
// timeout of 25 s, with this program's call timeout shortened to 2 s: each
// attempt's call takes the exchange's own timeout, whatever the process
// sets, so the daemon's answer decides.
#include "mpci.h"

#include "async_completions.hpp"
#include "board.hpp"
#include "bus_call_timeout.hpp"
#include "library.hpp"
#include "output_capture.hpp"
#include "simulator.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

const char* const mpci::test::busCallTimeout = "2s";

namespace mpci::test
{
namespace
{

using ::testing::ElementsAre;
using namespace std::chrono_literals;

struct End
{
    int result = 1;
    std::vector<uint8_t> response;
    uint32_t attemptsMade = 0;
};
End end;
bool ended = false;

void onEnd(void* /*context*/, uint8_t /*eid*/, int result,
           const uint8_t* response, uint32_t length, uint32_t attemptsMade)
{
    end = {result,
           response != nullptr
               ? std::vector<uint8_t>(response, response + length)
               : std::vector<uint8_t>{},
           attemptsMade};
    ended = true;
}

class ExchangeLongWaitTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        connectLibrary();
        ASSERT_GE(mpci_get_fd(), 0);
        Board board;
        board.mctpEndpoint(
            8, {{"default", {{"respond", "7f01"}, {"delayMs", 30000}}}});
        sim.emplace(board.fixture);
    }

    MpciExchange exchange() const
    {
        MpciExchange x{};
        x.size = sizeof(MpciExchange);
        x.eid = 8;
        x.request = request.data();
        x.requestLen = static_cast<uint32_t>(request.size());
        x.capacity = 16;
        x.attempts = 1;
        x.waitMs = 40000;
        return x;
    }

    std::vector<uint8_t> request = {0x7e, 0x20};
    std::optional<Simulator> sim;
};

TEST_F(ExchangeLongWaitTest, TheBlockingCallWaitsAsAsked)
{
    const auto x = exchange();
    uint8_t buffer[16] = {};
    uint32_t len = 0;
    EXPECT_EQ(mpci_exchange(&x, buffer, &len), 0);
    ASSERT_EQ(len, 2u);
    EXPECT_THAT(std::vector<uint8_t>(buffer, buffer + len),
                ElementsAre(0x7f, 0x01));
    EXPECT_EQ(sim->calls().at(0).at("args").at(2), 40000);
}

TEST_F(ExchangeLongWaitTest, TheAsynchronousCallWaitsAsAsked)
{
    const auto x = exchange();
    ended = false;
    ASSERT_EQ(mpci_exchange_async(&x, onEnd, nullptr), 0);
    ASSERT_TRUE(pollUntil([] { return ended; }, 60s));
    EXPECT_EQ(end.result, 0);
    EXPECT_THAT(end.response, ElementsAre(0x7f, 0x01));
    EXPECT_EQ(end.attemptsMade, 1u);
    EXPECT_EQ(sim->calls().at(0).at("args").at(2), 40000);
}

// The process's own timeout is in force: a send, which keeps it, gives up
// on the same endpoint.
TEST_F(ExchangeLongWaitTest, TheSendsKeepTheProcesssTimeout)
{
    uint8_t buffer[16] = {};
    uint32_t len = 16;
    OutputCapture capture;
    EXPECT_EQ(mpci_send_msg(8, request.data(), 2, buffer, &len, 1),
              MPCI_SEND_FAILED);
    EXPECT_THAT(capture.finish().err,
                ::testing::HasSubstr("Connection timed out"));
}

} // namespace
} // namespace mpci::test
