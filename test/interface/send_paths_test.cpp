// SPDX-License-Identifier: Apache-2.0
// mpci_send_msg and mpci_send_msg_async make the same exchange: one table of
// endpoint behaviours, each run through both sends, must give the same
// status, lines, calls and bytes for MCTP_RecvReq.
#include "mpci.h"

#include "async_completions.hpp"
#include "board.hpp"
#include "captured_send.hpp"
#include "library.hpp"
#include "output_capture.hpp"
#include "private_bus.hpp"
#include "simulator.hpp"
#include "text_lines.hpp"

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mpci::test
{
namespace
{

using namespace std::chrono_literals;

enum class Path
{
    blocking,
    async,
};

// One behaviour of the daemon and what either send must make of it.
struct Row
{
    std::string name;
    json mctp; // the fixture's "mctp"; null: no MCTP daemon on the bus
    uint8_t eid = 8;
    std::vector<uint8_t> request = {0x7e, 0x10, 0x00};
    uint32_t capacity = 16;
    uint32_t attempts = 3;
    // sd-bus's method-call timeout for the connection; 0: its default.
    uint64_t callTimeoutUs = 0;
    int status = MPCI_SEND_FAILED;
    std::string out = {};
    std::string err = {};
    size_t exchanges = 0; // calls the daemon sees, each the same request
    std::vector<uint8_t> received = {}; // MCTP_RecvReq's bytes; {}: no call
};

void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.name;
}

json endpoint8(json behaviour)
{
    return {{"endpoints", {{"8", std::move(behaviour)}}}};
}

std::vector<uint8_t> countingBytes(size_t n)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
    {
        bytes[i] = static_cast<uint8_t>(i);
    }
    return bytes;
}

std::vector<Row> rows()
{
    const std::string ioError =
        callFailed("org.freedesktop.DBus.Error.IOError: ");
    return {
        {.name = "Success",
         .mctp = endpoint8({{"default", {{"respond", "7f0102"}}}}),
         .status = MPCI_OK,
         .exchanges = 1,
         .received = {0x7f, 0x01, 0x02}},
        {.name = "ResponseOfExactlyTheCapacity",
         .mctp = endpoint8({{"default", {{"respondLength", 16}}}}),
         .status = MPCI_OK,
         .exchanges = 1,
         .received = countingBytes(16)},
        {.name = "DaemonErrorThenSuccessOnRetry",
         .mctp =
             endpoint8({{"failFirst", 2}, {"default", {{"respond", "0a0b"}}}}),
         .status = MPCI_OK,
         .out = repeated(failedLine, 2),
         .err = repeated(ioError + "Injected failure (failFirst)\n", 2),
         .exchanges = 3,
         .received = {0x0a, 0x0b}},
        // The daemon fails every call for an EID it does not know, at once.
        {.name = "AllAttemptsFail",
         .mctp = endpoint8({{"default", {{"echo", true}}}}),
         .eid = 9,
         .out = repeated(failedLine, 3),
         .err = repeated(ioError + "Input/output error\n", 3),
         .exchanges = 3},
        // The answer comes long after sd-bus gave up on the call.
        {.name = "NoReplyBeforeTheCallTimeout",
         .mctp = endpoint8({{"default", {{"echo", true}, {"delayMs", 2000}}}}),
         .attempts = 2,
         .callTimeoutUs = 250000,
         .out = repeated(failedLine, 2),
         .err = repeated(callFailed("org.freedesktop.DBus.Error.Timeout: "
                                    "Connection timed out\n"),
                         2),
         .exchanges = 2},
        {.name = "MalformedReply",
         .mctp = endpoint8({{"default", {{"reply", {text("7f01")}}}}}),
         .attempts = 2,
         .out = repeated(failedLine, 2),
         .err = repeated("D-Bus method call failed: sd_bus_message_read_array: "
                         "System.Error.ENXIO: No such device or address\n",
                         2),
         .exchanges = 2},
        // Too long fails its attempt without a line of the exchange's own.
        {.name = "ReplyTooLongForTheBuffer",
         .mctp = endpoint8({{"default", {{"respondLength", 17}}}}),
         .out = repeated(failedLine, 3),
         .exchanges = 3},
        // The real daemon fails an empty response; an injected one is a
        // success with no response to hand on.
        {.name = "EmptyReply",
         .mctp = endpoint8(
             {{"default", {{"reply", {typed("ay", json::array())}}}}}),
         .status = MPCI_OK,
         .exchanges = 1},
        {.name = "ServiceMissing",
         .mctp = nullptr,
         .attempts = 2,
         .out = repeated(failedLine, 2),
         .err = repeated(callFailed(mctpUnknown) + "\n", 2)},
    };
}

// Every MCTP_RecvReq call, as bytes.
std::vector<std::vector<uint8_t>> received;
int receive(uint8_t, uint8_t* data, uint32_t len, uint32_t, uint32_t)
{
    received.emplace_back(data, data + len);
    return 0;
}

// A send as its caller saw it, whichever function made it.
struct Outcome
{
    int status;
    std::vector<uint8_t> response; // the caller's buffer, or done's bytes
    std::string out;
    std::string err;
};

class SendPathTest : public ::testing::TestWithParam<std::tuple<Path, Row>>
{
  protected:
    void SetUp() override
    {
        received.clear();
        Completions::clear();
        MCTP_RecvReq = receive;
        connectLibrary();
    }

    void TearDown() override
    {
        MCTP_RecvReq = nullptr;
        Completions::clear();
    }

    static Outcome sendBlocking(const Row& row)
    {
        const Sent s = sendTo(row.eid, row.request, row.attempts, row.capacity);
        return {s.result, s.response(), s.out, s.err};
    }

    Outcome sendAsync(const Row& row)
    {
        OutputCapture capture;
        const int started = completions.startAsync(
            row.eid, row.request, row.capacity, row.attempts, 0);
        const bool done =
            started == MPCI_OK &&
            pollUntil([] { return !Completions::seen.empty(); }, 60s);
        auto [out, err] = capture.finish();
        if (!done)
        {
            ADD_FAILURE() << "started " << started << ", no completion";
            return {-1, {}, out, err};
        }
        EXPECT_EQ(Completions::seen.size(), 1u);
        const Completion& c = Completions::seen.front();
        EXPECT_EQ(c.eid, row.eid);
        EXPECT_EQ(c.length, c.response.size());
        EXPECT_FALSE(c.insideSend);
        return {c.status, c.response, out, err};
    }

    Completions completions;
    std::optional<Simulator> sim;
};

TEST_P(SendPathTest, BothSendsMakeTheSameExchange)
{
    const auto& [path, row] = GetParam();
    Board board;
    if (row.mctp.is_null())
    {
        board.absent(mctpService);
    }
    else
    {
        board.fixture["mctp"] = row.mctp;
    }
    sim.emplace(board.fixture);
    if (row.callTimeoutUs != 0)
    {
        ASSERT_GE(
            sd_bus_set_method_call_timeout(libraryBus(), row.callTimeoutUs), 0);
    }

    const Outcome o =
        path == Path::blocking ? sendBlocking(row) : sendAsync(row);

    EXPECT_EQ(o.status, row.status);
    EXPECT_EQ(o.out, row.out);
    EXPECT_EQ(o.err, row.err);
    EXPECT_EQ(o.response, row.received);
    if (row.received.empty())
    {
        EXPECT_TRUE(received.empty());
    }
    else
    {
        EXPECT_THAT(received, ::testing::ElementsAre(row.received));
    }
    const json call = {row.eid, row.request, MPCI_RESPONSE_TIMEOUT_MS};
    // A call the caller gave up on may reach the daemon's log later.
    awaitExchanges(*sim, row.exchanges);
    const auto calls = sim->calls();
    EXPECT_EQ(calls.size(), row.exchanges);
    for (const auto& c : calls)
    {
        EXPECT_EQ(c.at("member"), "SendReceiveMctpMessagePayload");
        EXPECT_EQ(c.at("path"), "/xyz/openbmc_project/mctp");
        EXPECT_EQ(c.at("interface"), "xyz.openbmc_project.MCTP.Base");
        EXPECT_EQ(c.at("args"), call);
    }
}

std::string caseName(
    const ::testing::TestParamInfo<SendPathTest::ParamType>& info)
{
    const bool blocking = std::get<Path>(info.param) == Path::blocking;
    return (blocking ? "Blocking" : "Async") + std::get<Row>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(
    BothSends, SendPathTest,
    ::testing::Combine(::testing::Values(Path::blocking, Path::async),
                       ::testing::ValuesIn(rows())),
    caseName);

} // namespace
} // namespace mpci::test
