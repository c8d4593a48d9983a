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
#include <thread>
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

const std::string failedLine = "Failed VTQ_sendPCIeCmd\n";
const std::string callFailed = "D-Bus method call failed: sd_bus_call: ";

// One behaviour of the daemon and what either send must make of it.
struct Row
{
    std::string name;
    json board; // the fixture's mctp member; null: no MCTP daemon at all
    uint8_t eid;
    std::vector<uint8_t> request;
    uint32_t capacity;
    uint32_t attempts;
    // sd-bus's method-call timeout for the connection; 0: its default.
    uint64_t callTimeoutUs;
    int status;
    std::string out;
    std::string err;
    size_t exchanges; // calls the daemon sees, each the same request
    std::vector<uint8_t> received; // what MCTP_RecvReq gets; empty: no call
};

void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.name;
}

json endpoints(uint8_t eid, json behaviour)
{
    return {{"endpoints", {{std::to_string(eid), std::move(behaviour)}}}};
}

std::vector<Row> rows()
{
    const std::vector<uint8_t> request = {0x7e, 0x10, 0x00};
    const std::string ioError =
        callFailed + "org.freedesktop.DBus.Error.IOError: ";
    std::vector<uint8_t> sixteen(16);
    for (size_t i = 0; i < sixteen.size(); ++i)
    {
        sixteen[i] = static_cast<uint8_t>(i);
    }
    return {
        {"Success",
         endpoints(8, {{"default", {{"respond", "7f0102"}}}}),
         8,
         request,
         16,
         3,
         0,
         MPCI_OK,
         "",
         "",
         1,
         {0x7f, 0x01, 0x02}},
        {"ResponseOfExactlyTheCapacity",
         endpoints(8, {{"default", {{"respondLength", 16}}}}), 8, request, 16,
         3, 0, MPCI_OK, "", "", 1, sixteen},
        {"DaemonErrorThenSuccessOnRetry",
         endpoints(8, {{"failFirst", 2}, {"default", {{"respond", "0a0b"}}}}),
         8,
         request,
         16,
         3,
         0,
         MPCI_OK,
         repeated(failedLine, 2),
         repeated(ioError + "Injected failure (failFirst)\n", 2),
         3,
         {0x0a, 0x0b}},
        // An EID the daemon does not know fails every call at once.
        {"AllAttemptsFail",
         endpoints(8, {{"default", {{"echo", true}}}}),
         9,
         request,
         16,
         3,
         0,
         MPCI_SEND_FAILED,
         repeated(failedLine, 3),
         repeated(ioError + "Input/output error\n", 3),
         3,
         {}},
        // The answer comes long after sd-bus gave up on the call.
        {"NoReplyBeforeTheCallTimeout",
         endpoints(8, {{"default", {{"echo", true}, {"delayMs", 2000}}}}),
         8,
         request,
         16,
         2,
         250000,
         MPCI_SEND_FAILED,
         repeated(failedLine, 2),
         repeated(callFailed + "org.freedesktop.DBus.Error.Timeout: "
                               "Connection timed out\n",
                  2),
         2,
         {}},
        {"MalformedReply",
         endpoints(8, {{"default", {{"reply", {text("7f01")}}}}}),
         8,
         request,
         16,
         2,
         0,
         MPCI_SEND_FAILED,
         repeated(failedLine, 2),
         repeated("D-Bus method call failed: sd_bus_message_read_array: "
                  "System.Error.ENXIO: No such device or address\n",
                  2),
         2,
         {}},
        // Too long fails its attempt without a line of the exchange's own.
        {"ReplyTooLongForTheBuffer",
         endpoints(8, {{"default", {{"respondLength", 17}}}}),
         8,
         request,
         16,
         3,
         0,
         MPCI_SEND_FAILED,
         repeated(failedLine, 3),
         "",
         3,
         {}},
        // The real daemon fails an empty response; an injected one is the
        // library's success without a response to hand on.
        {"EmptyReply",
         endpoints(8, {{"default", {{"reply", {typed("ay", json::array())}}}}}),
         8,
         request,
         16,
         3,
         0,
         MPCI_OK,
         "",
         "",
         1,
         {}},
        {"ServiceMissing",
         nullptr,
         8,
         request,
         16,
         2,
         0,
         MPCI_SEND_FAILED,
         repeated(failedLine, 2),
         repeated(callFailed + "org.freedesktop.DBus.Error.ServiceUnknown: " +
                      busErrorText("org.freedesktop.DBus.Error.ServiceUnknown",
                                   mctpService) +
                      "\n",
                  2),
         0,
         {}},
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

    // The daemon logs a call when it reads it, which may come after the
    // caller gave up on it.
    std::vector<nlohmann::json> exchangesSeen(size_t expected) const
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        auto calls = sim->calls();
        while (calls.size() < expected &&
               std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::sleep_for(10ms);
            calls = sim->calls();
        }
        return calls;
    }

    Completions completions;
    std::optional<Simulator> sim;
};

TEST_P(SendPathTest, BothSendsMakeTheSameExchange)
{
    const auto& [path, row] = GetParam();
    Board board;
    if (row.board.is_null())
    {
        board.absent(mctpService);
    }
    else
    {
        board.fixture["mctp"] = row.board;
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
    const auto calls = exchangesSeen(row.exchanges);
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
