// SPDX-License-Identifier: Apache-2.0
// One SendReceiveMctpMessagePayload exchange against the simulated daemon.
#include "mpci.h"

#include "board.hpp"
#include "library.hpp"
#include "output_capture.hpp"
#include "simulator.hpp"

#include <cstring>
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

constexpr uint8_t fill = 0xEE; // what the response buffer holds beforehand

// Byte i holds i modulo 256, so pattern(258) ends in 255, 0, 1. A response shifted by a few bytes
// therefore does not match.
std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
    {
        bytes[i] = static_cast<uint8_t>(i & 0xff);
    }
    return bytes;
}

// What one call left behind: the command is copied after the call, so `after.respLen` is the value
// the library wrote or kept, and `buffer` includes bytes past the stated capacity.
struct Exchange
{
    int result;
    VTQPCIeCmd after;
    std::vector<uint8_t> buffer;
    std::string out;
    std::string err;
};

// A test describes a Board, serves it through the simulator, then runs an exchange and compares
// the result, the command, the buffer and the captured output.
class PayloadExchangeTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        connectLibrary();
    }

    // emplace destroys the running simulator before it starts the next, so one test can serve
    // several boards in turn, with one simulator alive at a time.
    void serve(const Board& board)
    {
        sim.emplace(board.fixture);
    }

    // Runs one exchange with a buffer of `bufferSize` bytes of `fill`.
    Exchange exchange(uint8_t eid, const std::vector<uint8_t>& request,
                      uint16_t capacity, size_t bufferSize,
                      uint16_t methodParam = 100)
    {
        // `capacity` is what the library is told and `bufferSize` what is really allocated, so a
        // caller can make the buffer larger to detect writes past the capacity. The buffer gets
        // its full size before its address goes into the command; resizing it later could leave
        // that pointer dangling.
        Exchange ex{};
        ex.buffer.assign(bufferSize, fill);
        VTQPCIeCmd cmd =
            commandFor(eid, request.empty() ? nullptr : request.data(),
                       static_cast<uint16_t>(request.size()), ex.buffer.data(),
                       capacity, methodParam);
        // The capture spans the library call alone, so output from setting up the board is not
        // mixed in.
        OutputCapture capture;
        ex.result = VTQ_sendPCIeCmd(&cmd);
        auto [out, err] = capture.finish();
        ex.after = cmd;
        ex.out = out;
        ex.err = err;
        return ex;
    }

    std::optional<Simulator> sim;
};

// A response is copied whole or not at all: one that exceeds the capacity fails the call and is
// not truncated.
TEST_F(PayloadExchangeTest, ResponsesAreCopiedWhenTheyFit)
{
    struct Case
    {
        std::string name;
        size_t responseSize;
        uint16_t capacity;
        bool fits;
    };
    // The sizes sit on both sides of the limit: 64 bytes fit a capacity of 64, and 65 do not.
    // 65535 is the largest value the two-byte respLen can hold, and a zero capacity still accepts
    // an empty response.
    const std::vector<Case> cases = {
        {"well under the capacity", 3, 64, true},
        {"exactly the capacity", 64, 64, true},
        {"one over the capacity", 65, 64, false},
        {"far over the capacity", 4096, 64, false},
        {"empty", 0, 64, true},
        {"empty with no capacity", 0, 0, true},
        {"one byte with no capacity", 1, 0, false},
        {"the largest response", 65535, 65535, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Board board;
        // The real daemon fails an empty response; the library's handling
        // of one is reached through an injected reply.
        board.mctpEndpoint(
            8, {{"default", c.responseSize == 0
                                ? json{{"reply", {typed("ay", json::array())}}}
                                : json{{"respondLength", c.responseSize}}}});
        serve(board);
        // One spare byte past the capacity shows nothing is written there.
        const auto ex = exchange(8, {0x7e, 0x01}, c.capacity, c.capacity + 1u);
        // Both streams stay empty in the failing cases too: a response that is too large is
        // reported by the return value alone, without a line on stderr.
        EXPECT_EQ(ex.out, "");
        EXPECT_EQ(ex.err, "");
        // Starts as the untouched buffer, and only a fitting response overwrites its front. For 3
        // bytes and capacity 64 that gives 0, 1, 2 followed by 62 fill bytes.
        std::vector<uint8_t> expected(c.capacity + 1u, fill);
        if (c.fits)
        {
            EXPECT_EQ(ex.result, 0);
            EXPECT_EQ(ex.after.respLen, c.responseSize);
            const auto bytes = pattern(c.responseSize);
            std::copy(bytes.begin(), bytes.end(), expected.begin());
        }
        else
        {
            EXPECT_EQ(ex.result, -1);
            // On failure respLen still holds the capacity passed in; the size that would have been
            // needed is not reported.
            EXPECT_EQ(ex.after.respLen, c.capacity);
        }
        EXPECT_TRUE(ex.buffer == expected);
    }
}

// Checks both directions: the echoed bytes must come back into the buffer, and the call recorded
// by the simulator must carry the same EID, bytes and methodParam.
TEST_F(PayloadExchangeTest, TheRequestGoesOutAsEidBytesAndMethodParam)
{
    struct Case
    {
        std::string name;
        uint8_t eid;
        std::vector<uint8_t> request;
        uint16_t methodParam;
    };
    // Covers the ends of the ranges: EIDs 0 and 255, methodParam 0 and 65535, and requests from no
    // bytes to 65535. In the empty case the helper passes a null data pointer with length 0.
    const std::vector<Case> cases = {
        {"empty request, no data pointer", 8, {}, 5000},
        {"methodParam 0", 9, {0x7e, 0x10, 0x00}, 0},
        {"methodParam 65535", 10, {0x01}, 65535},
        {"the largest request", 255, pattern(65535), 1},
        {"eid 0", 0, {0x00, 0xff}, 2},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Board board;
        // An empty echo would be an empty response, which the real daemon
        // fails: that case gets an injected empty reply.
        board.mctpEndpoint(
            c.eid,
            {{"default", c.request.empty()
                             ? json{{"reply", {typed("ay", json::array())}}}
                             : json{{"echo", true}}}});
        serve(board);
        // The capacity is the largest respLen can state, so any echoed request fits.
        const auto ex = exchange(c.eid, c.request, 65535, 65535, c.methodParam);
        // Stops the case on failure, since comparing the buffer or the recorded call would then
        // add nothing.
        ASSERT_EQ(ex.result, 0) << ex.err;
        EXPECT_EQ(ex.after.respLen, c.request.size());
        EXPECT_TRUE(
            std::equal(c.request.begin(), c.request.end(), ex.buffer.begin()));
        const auto calls = sim->calls();
        // The simulator is new for each case, so a single record also shows that the library made
        // one attempt. Stopping here on a mismatch keeps calls[0] from reading an empty list.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].at("service"), mctpService);
        EXPECT_EQ(calls[0].at("path"), "/xyz/openbmc_project/mctp");
        EXPECT_EQ(calls[0].at("interface"), "xyz.openbmc_project.MCTP.Base");
        EXPECT_EQ(calls[0].at("member"), "SendReceiveMctpMessagePayload");
        // The arguments are in wire order, with the bytes as a nested array: the second case gives
        // [9, [126, 16, 0], 0].
        EXPECT_EQ(calls[0].at("args"), json({c.eid, c.request, c.methodParam}));
    }
}

// The reserved fields must neither change the outcome nor reach the bus, whatever they hold.
TEST_F(PayloadExchangeTest, ReservedFieldsDoNotMatter)
{
    Board board;
    board.mctpEndpoint(8, {{"default", {{"respond", "0a0b"}}}});
    serve(board);
    for (const uint8_t reserved : {0x00, 0x5a, 0xff})
    {
        SCOPED_TRACE(int{reserved});
        // One simulator serves all three rounds, so the log is emptied to make the first record
        // below belong to this round.
        sim->clearCalls();
        std::vector<uint8_t> buffer(4, fill);
        const uint8_t request[] = {0x7e};
        VTQPCIeCmd cmd = commandFor(8, request, 1, buffer.data(), 4, 7);
        cmd.reservedA = reserved;
        // Multiplying by 257 repeats the byte in both halves: 0x5a becomes 0x5a5a, and 0xff
        // becomes 0xffff, which still fits 16 bits.
        cmd.reservedB = static_cast<uint16_t>(reserved * 257);
        cmd.reservedC = reserved;
        EXPECT_EQ(VTQ_sendPCIeCmd(&cmd), 0);
        EXPECT_EQ(cmd.respLen, 2);
        EXPECT_THAT(buffer, ElementsAre(0x0a, 0x0b, fill, fill));
        EXPECT_EQ(cmd.reservedA, reserved);
        EXPECT_EQ(sim->calls().at(0).at("args"), json({8, {0x7e}, 7}));
    }
}

// Errors from the daemon, a missing daemon and replies of the wrong type end alike: -1, one line
// on stderr, and the capacity and buffer as they were.
TEST_F(PayloadExchangeTest, FailedCallsPrintOneLineAndChangeNothing)
{
    struct Case
    {
        std::string name;
        Board board;
        uint8_t eid;
        // A prefix of the line, because some cases fix just the failing step or the error name and
        // leave the rest of the text open.
        std::string errStart;
    };
    const std::string lead = "D-Bus method call failed: ";
    Board ioError;
    ioError.mctpEndpoint(8, {{"default",
                              {{"error", "org.freedesktop.DBus.Error.IOError"},
                               {"message", "no response"}}}});
    // The board knows EID 8 alone, while its case asks for 42.
    Board unknown;
    unknown.mctpEndpoint(8, {{"default", {{"echo", true}}}});
    Board absent;
    absent.absent(mctpService);
    // The last three boards answer successfully but without a byte array in first place, so the
    // failure comes while the reply is read, not from sd_bus_call.
    Board stringReply;
    stringReply.mctpEndpoint(8, {{"default", {{"reply", {text("7e")}}}}});
    Board wordArray;
    wordArray.mctpEndpoint(
        8, {{"default", {{"reply", {typed("au", {1, 2, 3})}}}}});
    Board noArguments;
    noArguments.mctpEndpoint(8, {{"default", {{"reply", json::array()}}}});
    const std::vector<Case> cases = {
        {"the daemon answers with an error", ioError, 8,
         lead + "sd_bus_call: org.freedesktop.DBus.Error.IOError: no "
                "response\n"},
        {"an EID the daemon does not know", unknown, 42,
         lead + "sd_bus_call: org.freedesktop.DBus.Error.IOError"},
        {"the daemon is not on the bus", absent, 8,
         lead + "sd_bus_call: org.freedesktop.DBus.Error.ServiceUnknown"},
        // The step is named, whichever binding release reads the array.
        {"the reply holds a string", stringReply, 8, lead + "sd_bus_message_"},
        {"the reply holds an au", wordArray, 8, lead + "sd_bus_message_"},
        {"the reply holds nothing", noArguments, 8, lead + "sd_bus_message_"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        serve(c.board);
        const auto ex = exchange(c.eid, {0x7e, 0x00}, 16, 16);
        EXPECT_EQ(ex.result, -1);
        EXPECT_EQ(ex.out, "");
        EXPECT_THAT(ex.err, StartsWith(c.errStart));
        // One newline, which is also the last character, means exactly one complete line.
        EXPECT_EQ(std::count(ex.err.begin(), ex.err.end(), '\n'), 1);
        EXPECT_EQ(ex.err.back(), '\n');
        EXPECT_EQ(ex.after.respLen, 16);
        EXPECT_EQ(ex.buffer, std::vector<uint8_t>(16, fill));
    }
}

// Only the first reply argument is used: respLen counts the three bytes c0 ff ee, and the number
// and string after them cause neither an error nor output.
TEST_F(PayloadExchangeTest, ArgumentsAfterTheBytesAreIgnored)
{
    Board board;
    board.mctpEndpoint(8, {{"default",
                            {{"respond", "c0ffee"},
                             {"extra", {typed("u", 7), text("trailing")}}}}});
    serve(board);
    const auto ex = exchange(8, {0x7e}, 8, 8);
    EXPECT_EQ(ex.result, 0);
    EXPECT_EQ(ex.after.respLen, 3);
    EXPECT_THAT(ex.buffer,
                ElementsAre(0xc0, 0xff, 0xee, fill, fill, fill, fill, fill));
    EXPECT_EQ(ex.err, "");
}

// Uses neither the fixture nor a simulator: with the connection reset, the request message cannot
// be created, and this ends in the usual -1 and line instead of a crash.
TEST(UnconnectedExchange, FailsWithItsLine)
{
    ::bus.reset();
    uint8_t buffer[4] = {fill, fill, fill, fill};
    const uint8_t request[] = {0x7e};
    VTQPCIeCmd cmd = commandFor(8, request, 1, buffer, 4);
    OutputCapture capture;
    EXPECT_EQ(VTQ_sendPCIeCmd(&cmd), -1);
    const auto [out, err] = capture.finish();
    EXPECT_EQ(err, "D-Bus method call failed: sd_bus_message_new_method_call: "
                   "System.Error.ENOTCONN: Transport endpoint is not "
                   "connected\n");
    // The capacity and the buffer stay as passed in, as in the failures on a live connection.
    EXPECT_EQ(cmd.respLen, 4);
    EXPECT_EQ(buffer[0], fill);
}

} // namespace
} // namespace mpci::test
