// SPDX-License-Identifier: Apache-2.0
// mpci_send_msg against the simulated MCTP daemon.
#include "mpci.h"

#include "board.hpp"
#include "captured_send.hpp"
#include "library.hpp"
#include "output_capture.hpp"
#include "simulator.hpp"
#include "text_lines.hpp"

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
using ::testing::StartsWith;

// Checks what a caller of mpci_send_msg can observe: the result, the response length, the buffer,
// the printed lines, the callback and the calls that reach the simulated daemon. Most tests
// describe a board, serve it, pick a callback through MCTP_RecvReq or a registration, and then
// send. The callbacks append to one global list, which the fixture empties before each of its
// tests. Buffers start out filled with a known byte, so a write past the response shows up.
constexpr uint16_t vendor = 0x1000;

// One callback invocation. The pointer is kept for comparing addresses only; the bytes are copied
// during the callback, because the buffer behind the pointer may be gone when the test looks.
struct Received
{
    char callback;
    uint8_t eid;
    const uint8_t* data;
    std::vector<uint8_t> bytes;
    uint32_t len, word4, word5;
};
std::vector<Received> received;

void record(char which, uint8_t eid, uint8_t* data, uint32_t len, uint32_t a,
            uint32_t b)
{
    received.push_back(
        {which, eid, data, std::vector<uint8_t>(data, data + len), len, a, b});
}
int receiveA(uint8_t eid, uint8_t* data, uint32_t len, uint32_t a, uint32_t b)
{
    record('A', eid, data, len, a, b);
    return 0;
}
// Returns -1 on purpose: a send that ends in this callback is still expected to return 0, so the
// callback's return value does not decide the result.
int receiveB(uint8_t eid, uint8_t* data, uint32_t len, uint32_t a, uint32_t b)
{
    record('B', eid, data, len, a, b);
    return -1;
}

class MessageSendTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        received.clear();
        // The callback pointer is global and outlives a test, so one left by an earlier test would
        // otherwise receive this test's responses.
        MCTP_RecvReq = nullptr;
        connectLibrary();
    }

    void serve(const Board& board)
    {
        // emplace destroys the running simulator before it builds the next, so a test that loops
        // over cases gets a new board and an empty call log each time.
        sim.emplace(board.fixture);
    }

    // Needs serve to have run first, since it dereferences the optional.
    size_t callCount()
    {
        return sim->calls().size();
    }

    std::optional<Simulator> sim;
};

TEST_F(MessageSendTest, ASuccessfulSendFillsTheBufferAndCallsBack)
{
    Board board;
    board.mctpEndpoint(8, {{"default", {{"respond", "7f0102"}}}});
    serve(board);
    MCTP_RecvReq = receiveA;
    const auto s = sendTo(8, {0x7e, 0x10, 0x00}, 1, 16);
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.respLen, 3u);
    EXPECT_EQ(s.out, "");
    EXPECT_EQ(s.err, "");
    // The fourth byte still holds the fill value: a three-byte response writes three bytes,
    // although 16 were offered.
    EXPECT_THAT(std::vector<uint8_t>(s.buffer.begin(), s.buffer.begin() + 4),
                ElementsAre(0x7f, 0x01, 0x02, fill));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].callback, 'A');
    EXPECT_EQ(received[0].eid, 8);
    EXPECT_EQ(received[0].len, 3u);
    EXPECT_THAT(received[0].bytes, ElementsAre(0x7f, 0x01, 0x02));
    EXPECT_EQ(received[0].word4, 0u);
    EXPECT_EQ(received[0].word5, 0u);
    // The daemon is told how long to wait for the endpoint.
    EXPECT_EQ(sim->calls().at(0).at("args"),
              json({8, {0x7e, 0x10, 0x00}, MPCI_RESPONSE_TIMEOUT_MS}));
}

TEST_F(MessageSendTest, TheCallbackGetsTheCallersOwnBuffer)
{
    Board board;
    board.mctpEndpoint(5, {{"default", {{"echo", true}}}});
    serve(board);
    MCTP_RecvReq = receiveA;
    std::vector<uint8_t> buffer(8, fill);
    uint32_t len = 8;
    const uint8_t request[] = {1, 2};
    // Called directly rather than through sendTo so that the test holds the buffer's address and
    // can compare it with the pointer the callback saw.
    ASSERT_EQ(mpci_send_msg(5, request, 2, buffer.data(), &len, 1), 0);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].data, buffer.data());
    EXPECT_EQ(received[0].len, len);
}

TEST_F(MessageSendTest, AttemptsAreRepeatedUntilOneSucceeds)
{
    struct Case
    {
        std::string name;
        uint32_t attempts;
        int failFirst;
        int result;
        size_t calls;
    };
    // A failFirst of 1000 exceeds every attempt count here, so those cases never succeed. The
    // counts above 255 catch a counter cut to 8 bits: 256 would become 0 and 300 would become 44,
    // ending long before the 300th call.
    const std::vector<Case> cases = {
        {"0 attempts make one, which fails", 0, 1000, 6, 1},
        {"1 attempt, which fails", 1, 1000, 6, 1},
        {"3 attempts all fail", 3, 1000, 6, 3},
        {"two failures, then success", 3, 2, 0, 3},
        {"success at once", 3, 0, 0, 1},
        {"255 attempts all fail", 255, 1000, 6, 255},
        {"256 attempts all fail, the counter does not wrap", 256, 1000, 6, 256},
        {"300 attempts, success on the 300th", 300, 299, 0, 300},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        received.clear();
        // The success fills the capacity exactly, so an attempt that offered
        // less than the caller's capacity would fail.
        Board board;
        board.mctpEndpoint(8, {{"failFirst", c.failFirst},
                               {"default", {{"respondLength", 32}}}});
        serve(board);
        MCTP_RecvReq = receiveA;
        const auto s = sendTo(8, {0x7e}, c.attempts, 32);
        EXPECT_EQ(s.result, c.result);
        EXPECT_EQ(callCount(), c.calls);
        // A successful send has one call that did not fail: with two failures and then success,
        // three calls leave two failure lines.
        const size_t failures = c.result == 0 ? c.calls - 1 : c.calls;
        EXPECT_EQ(s.out, repeated(failedLine, failures));
        EXPECT_EQ(s.respLen, c.result == 0 ? 32u : 0u);
        EXPECT_EQ(received.size(), c.result == 0 ? 1u : 0u);
        // Each failed attempt also left the exchange's own line.
        EXPECT_EQ(repeated("x", std::count(s.err.begin(), s.err.end(), '\n')),
                  repeated("x", failures));
    }
}

// A 17-byte response to a capacity of 16 counts as a failed attempt and is retried. Nothing is
// copied, not even the part that would fit, and standard error stays empty, unlike when the call
// itself fails.
TEST_F(MessageSendTest, AResponseThatNeverFitsFailsEveryAttempt)
{
    Board board;
    board.mctpEndpoint(8, {{"default", {{"respondLength", 17}}}});
    serve(board);
    MCTP_RecvReq = receiveA;
    const auto s = sendTo(8, {0x7e, 0x01}, 3, 16);
    EXPECT_EQ(s.result, 6);
    EXPECT_EQ(s.respLen, 0u);
    EXPECT_EQ(s.out, repeated(failedLine, 3));
    EXPECT_EQ(s.err, "");
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(s.buffer, std::vector<uint8_t>(17, fill));
    const auto calls = sim->calls();
    ASSERT_EQ(calls.size(), 3u);
    for (const auto& call : calls)
    {
        // Each retry must carry the same request bytes as the first attempt.
        EXPECT_EQ(call.at("args").at(1), json({0x7e, 0x01}));
    }
}

TEST_F(MessageSendTest, EmptyResponsesSucceedWithoutACallback)
{
    Board board;
    // The real daemon fails an empty response; the library's handling of
    // one is reached through an injected reply.
    board.mctpEndpoint(
        8, {{"default", {{"reply", {typed("ay", json::array())}}}}});
    serve(board);
    MCTP_RecvReq = receiveA;
    const auto s = sendTo(8, {0x7e}, 1, 16);
    // An empty response is a success with length 0; only the callback is skipped.
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.respLen, 0u);
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(s.buffer, std::vector<uint8_t>(17, fill));
}

TEST_F(MessageSendTest, RefusedCallsSendNothing)
{
    struct Case
    {
        std::string name;
        bool nullBuffer;
        uint32_t reqLen;
        uint32_t respLenAfter;
    };
    // A null buffer leaves the caller's length at 64, whereas an oversized request sets it to 0.
    const std::vector<Case> cases = {
        {"null response buffer", true, 4, 64},
        {"request one over 65535 bytes", false, 65536, 0},
        {"request of 4 GiB - 1", false, 0xFFFFFFFF, 0},
    };
    Board board;
    board.mctpEndpoint(8, {{"default", {{"echo", true}}}});
    serve(board);
    MCTP_RecvReq = receiveA;
    // Holds 65536 bytes, far fewer than the last case claims, so the length has to be refused
    // before the request is read.
    const std::vector<uint8_t> request(65536, 0x11);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // One simulator serves all the cases, so the log is emptied to count only this case's
        // calls.
        sim->clearCalls();
        std::vector<uint8_t> buffer(64, fill);
        uint32_t len = 64;
        OutputCapture capture;
        const int result =
            mpci_send_msg(8, request.data(), c.reqLen,
                          c.nullBuffer ? nullptr : buffer.data(), &len, 3);
        const auto [out, err] = capture.finish();
        EXPECT_EQ(result, 6);
        EXPECT_EQ(len, c.respLenAfter);
        // Three attempts were allowed, yet no failure line is printed: a refused call does not
        // count as a failed attempt.
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, "");
        EXPECT_EQ(callCount(), 0u);
        EXPECT_TRUE(received.empty());
    }
}

TEST_F(MessageSendTest, LargeCapacitiesAreOfferedAs65535)
{
    struct Case
    {
        uint32_t capacity;
        size_t responseSize;
        int result;
    };
    // Cutting the capacity to 16 bits would turn 65536 into 0 and 0x10000 + 10 into 10, and the
    // 65535-byte response would no longer fit. Capping it at 65535 lets every case succeed.
    const std::vector<Case> cases = {
        {65535, 65535, 0},      {65536, 65535, 0}, {0x10000 + 10, 65535, 0},
        {0xFFFFFFFF, 65535, 0}, {65536, 1, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.capacity);
        Board board;
        board.mctpEndpoint(8,
                           {{"default", {{"respondLength", c.responseSize}}}});
        serve(board);
        // The real buffer is 65536 bytes even when the capacity claims almost 4 GiB. That is
        // enough because no more than 65535 bytes are written, and the last byte proves it.
        const auto s = sendTo(8, {0x7e}, 1, c.capacity, 65536);
        EXPECT_EQ(s.result, c.result);
        EXPECT_EQ(s.respLen, c.responseSize);
        EXPECT_EQ(s.buffer[65535], fill);
    }
}

TEST_F(MessageSendTest, ResponsesGoToTheCallbackOfTheLastGoodRegistration)
{
    Board board;
    board.endpoint(8, vendor, 3, 0, 0);
    board.device("card", vendor, 0x10E2, 3, 0);
    board.mctpEndpoint(8, {{"default", {{"respond", "aa"}}}});
    serve(board);
    auto ok = [](uint8_t, EidEntry*) { return 0; };

    // Never set.
    ASSERT_EQ(sendTo(8, {1}, 1, 4).result, 0);
    EXPECT_TRUE(received.empty());

    OutputCapture quiet;
    ASSERT_EQ(mpci_register(vendor, 0, ok, receiveA), 0);
    // Ends the capture of the registration's output before sendTo starts its own.
    quiet.finish();
    ASSERT_EQ(sendTo(8, {1}, 1, 4).result, 0);

    OutputCapture quiet2;
    ASSERT_EQ(mpci_register(vendor, 0, ok, receiveB), 0);
    quiet2.finish();
    ASSERT_EQ(sendTo(8, {1}, 1, 4).result, 0);

    OutputCapture quiet3;
    // Registering a null callback replaces receiveB instead of keeping it, so four sends leave
    // only two records.
    ASSERT_EQ(mpci_register(vendor, 0, ok, nullptr), 0);
    quiet3.finish();
    ASSERT_EQ(sendTo(8, {1}, 1, 4).result, 0);

    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].callback, 'A');
    EXPECT_EQ(received[1].callback, 'B');
}

// What a consumer does: register, then talk to every controller reported.
std::vector<uint8_t> reportedEids;
int collect(uint8_t count, EidEntry* table)
{
    for (uint8_t i = 0; i < count; ++i)
    {
        // Copies the eids while the callback runs, so the test can send to them after registration
        // returns.
        reportedEids.push_back(table[i].eid);
    }
    return 0;
}

TEST_F(MessageSendTest, EveryReportedControllerAnswers)
{
    Board board;
    board.endpoint(8, vendor, 3, 0, 0);
    board.endpoint(9, vendor, 4, 0, 0);
    board.device("card0", vendor, 0x10E2, 3, 0);
    board.device("card1", vendor, 0x0017, 4, 0);
    // Each endpoint answers with its own eid twice, so a request sent to the wrong one would show
    // in the buffer.
    board.mctpEndpoint(8, {{"default", {{"respond", "0808"}}}});
    board.mctpEndpoint(9, {{"default", {{"respond", "0909"}}}});
    serve(board);
    reportedEids.clear();
    OutputCapture quiet;
    ASSERT_EQ(mpci_register(vendor, 0, collect, receiveA), 0);
    quiet.finish();
    ASSERT_EQ(reportedEids, (std::vector<uint8_t>{8, 9}));
    for (const uint8_t eid : reportedEids)
    {
        const auto s = sendTo(eid, {0x7e}, 1, 8);
        EXPECT_EQ(s.result, 0);
        EXPECT_THAT(
            std::vector<uint8_t>(s.buffer.begin(), s.buffer.begin() + 2),
            ElementsAre(eid, eid));
    }
    ASSERT_EQ(received.size(), 2u);
}

// A send from inside ctrlFound already uses the new connection, but its
// response goes to the callback of the registration before.
int sendFromCallback(uint8_t, EidEntry* table)
{
    uint8_t buffer[8];
    uint32_t len = sizeof(buffer);
    const uint8_t request[] = {0x7e};
    // Reads the first entry without checking the count, so the board must report at least one
    // controller.
    mpci_send_msg(table[0].eid, request, 1, buffer, &len, 1);
    return 0;
}

TEST_F(MessageSendTest, ASendInsideCtrlFoundReachesTheEarlierCallback)
{
    Board board;
    board.endpoint(8, vendor, 3, 0, 0);
    board.device("card", vendor, 0x10E2, 3, 0);
    board.mctpEndpoint(8, {{"default", {{"echo", true}}}});
    serve(board);
    OutputCapture quiet;
    // SetUp cleared the callback and receiveA takes effect only after ctrlFound returns, so this
    // inner send has nobody to call. The second registration's inner send then finds receiveA, not
    // receiveB.
    ASSERT_EQ(mpci_register(vendor, 0, sendFromCallback, receiveA), 0);
    EXPECT_TRUE(received.empty()); // no callback before the first
    ASSERT_EQ(mpci_register(vendor, 0, sendFromCallback, receiveB), 0);
    quiet.finish();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].callback, 'A');
}

TEST(UnconnectedSend, FailsEachAttemptWithoutACrash)
{
    ::bus.reset();
    uint8_t buffer[4] = {};
    uint32_t len = 4;
    const uint8_t request[] = {0x7e};
    OutputCapture capture;
    // Without a connection both attempts are still made, each leaving one line on standard output
    // and one on standard error, and the length drops from 4 to 0.
    EXPECT_EQ(mpci_send_msg(8, request, 1, buffer, &len, 2), 6);
    const auto [out, err] = capture.finish();
    EXPECT_EQ(out, failedLine + failedLine);
    const std::string line =
        "D-Bus method call failed: sd_bus_message_new_method_call: "
        "System.Error.ENOTCONN: Transport endpoint is not connected\n";
    EXPECT_EQ(err, line + line);
    EXPECT_EQ(len, 0u);
}

} // namespace
} // namespace mpci::test
