// SPDX-License-Identifier: Apache-2.0
// The controllers' own messages, delivered from the simulated MCTP daemon's
// real signals on the private bus, and the answers to their requests. Built
// twice: on a plain poll loop and on an sd-event loop. The tests run in the
// order written: the first one runs before any registration.
#include "mpci.h"

#include "async_completions.hpp"
#include "board.hpp"
#include "cerr_capture.hpp"
#include "library.hpp"
#include "output_capture.hpp"
#include "sim_control.hpp"
#include "simulator.hpp"
#include "watch_reports.hpp"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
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
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t otherVendor = 0x9005;

struct Heard
{
    uint8_t eid;
    uint8_t tag;
    uint8_t tagOwner;
    uint8_t entry;
    Bytes bytes;
};

std::vector<Heard> heard;
// The answer the callback gives each request, and the daemon's answers.
Bytes answerWith;
std::vector<int> answered;

void note(void* context, const MpciMessage* message)
{
    if (context != &heard)
    {
        ADD_FAILURE() << "the callback got another context";
    }
    heard.push_back(
        {message->eid, message->tag, message->tagOwner, message->entry,
         Bytes(message->data, message->data + message->len)});
    if (message->tagOwner != 0 && !answerWith.empty())
    {
        answered.push_back(
            mpci_respond(message->eid, message->tag, answerWith.data(),
                         static_cast<uint32_t>(answerWith.size())));
    }
}

void noteOther(void*, const MpciMessage*)
{
    ADD_FAILURE() << "a replaced callback ran";
}

int ignoreFound(uint8_t, EidEntry*)
{
    return 0;
}

// Two controllers of the vendor (EIDs 8 and 9) and one of another (10);
// the daemon queues answers to 8, reserves bandwidth for another EID
// against 9, and fails answers to 10.
Board board()
{
    Board b;
    b.endpoint(8, vendor, 3, 0, 0).device("card0", vendor, 0x10E2, 3, 0);
    b.endpoint(9, vendor, 4, 0, 0).device("card1", vendor, 0x10E2, 4, 0);
    b.endpoint(10, otherVendor, 5, 0, 0)
        .device("card2", otherVendor, 0x0017, 5, 0);
    b.mctpEndpoint(8, {{"answer", {{"status", 0}}}});
    b.mctpEndpoint(9, {{"answer", {{"status", -3}}}});
    b.mctpEndpoint(10, {{"answer", {{"error", true}}}});
    return b;
}

// The vendor's message with a sequence byte after its vendor ID.
Bytes vendorMessage(uint16_t vendorId, uint8_t sequence)
{
    return {0x7e, static_cast<uint8_t>(vendorId >> 8),
            static_cast<uint8_t>(vendorId & 0xff), sequence};
}

void sendMessage(Control& control, uint8_t eid, uint8_t tag, bool tagOwner,
                 const Bytes& payload, bool lookAlike = false)
{
    const CallResult r =
        control.client.control("EndpointMessage", [&](sd_bus_message* m) {
            int k = sd_bus_message_append(m, "yyb", eid, tag, tagOwner ? 1 : 0);
            if (k >= 0)
            {
                k = sd_bus_message_append_array(m, 'y', payload.data(),
                                                payload.size());
            }
            return k < 0 ? k : sd_bus_message_append(m, "b", lookAlike ? 1 : 0);
        });
    EXPECT_TRUE(r.ok()) << r.error << " " << r.message;
}

std::string twoDigits(int value)
{
    const char* digits = "0123456789abcdef";
    return {digits[value >> 4], digits[value & 0xf]};
}

bool processUntilHeard(size_t count)
{
    return processUntil([count] { return heard.size() >= count; });
}

class MessageListenTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        heard.clear();
        answered.clear();
        answerWith.clear();
    }
    void TearDown() override
    {
        mpci_unlisten();
    }

    void registerFor(uint16_t vendorId)
    {
        OutputCapture quiet;
        const int status = mpci_register(vendorId, 0, ignoreFound, nullptr);
        quiet.finish();
        ASSERT_EQ(status, MPCI_OK);
        if (onEventLoop)
        {
            ASSERT_EQ(mpci_attach_event(nullptr), 0);
        }
    }
};

TEST_F(MessageListenTest, ArgumentsAreCheckedBeforeTheConnection)
{
    const uint8_t byte = 0x7e;
    EXPECT_EQ(mpci_listen(nullptr, nullptr), -EINVAL);
    EXPECT_EQ(mpci_listen(note, &heard), -ENOTCONN);
    EXPECT_EQ(mpci_unlisten(), 0);
    struct Case
    {
        uint8_t tag;
        const uint8_t* data;
        uint32_t len;
        int status;
    };
    const Case cases[] = {
        {8, &byte, 1, -EINVAL},
        {0, &byte, 0, -EINVAL},
        {0, &byte, MPCI_MAX_PAYLOAD + 1, -EINVAL},
        {0, nullptr, 1, -EINVAL},
        {7, &byte, 1, -ENOTCONN},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message()
                     << "tag " << int(c.tag) << " len " << c.len);
        EXPECT_EQ(mpci_respond(8, c.tag, c.data, c.len), c.status);
    }
    Simulator sim(board().fixture);
    registerFor(vendor);
    EXPECT_EQ(mpci_listen(nullptr, nullptr), -EINVAL);
    sim.clearCalls();
    EXPECT_EQ(mpci_respond(8, 8, &byte, 1), -EINVAL);
    EXPECT_TRUE(sim.calls().empty());
}

TEST_F(MessageListenTest, OnlyTheVendorsMessagesFromTheDaemonComeInOrder)
{
    Simulator sim(board().fixture);
    registerFor(vendor);
    ASSERT_EQ(mpci_listen(noteOther, nullptr), 0);
    // A second call replaces the callback and its context.
    ASSERT_EQ(mpci_listen(note, &heard), 0);
    Control control;
    sendMessage(control, 8, 1, true, vendorMessage(vendor, 1));
    sendMessage(control, 8, 2, true, vendorMessage(otherVendor, 2));
    sendMessage(control, 8, 2, true, {0x01, 0x10, 0x00, 0x03});
    sendMessage(control, 8, 2, true, {0x7e, 0x10});
    sendMessage(control, 8, 8, true, vendorMessage(vendor, 4));
    sendMessage(control, 9, 3, true, vendorMessage(vendor, 5), true);
    sendMessage(control, 9, 0, false, vendorMessage(vendor, 6));
    // An EID the table does not hold: the vendor ID decides.
    sendMessage(control, 30, 7, true, vendorMessage(vendor, 7));
    sendMessage(control, 9, 5, true, {0x7e, 0x10, 0x00});
    ASSERT_TRUE(processUntilHeard(4));
    processFor(std::chrono::milliseconds(100));
    ASSERT_EQ(heard.size(), 4u);
    const uint8_t table[] = {eidList[0].eid, eidList[1].eid};
    ASSERT_THAT(table, ElementsAre(8, 9));
    const struct
    {
        uint8_t eid, tag, tagOwner, entry;
        Bytes bytes;
    } expected[] = {
        {8, 1, 1, 0, vendorMessage(vendor, 1)},
        {9, 0, 0, 1, vendorMessage(vendor, 6)},
        {30, 7, 1, 0xff, vendorMessage(vendor, 7)},
        {9, 5, 1, 1, {0x7e, 0x10, 0x00}},
    };
    for (size_t i = 0; i < heard.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(heard[i].eid, expected[i].eid);
        EXPECT_EQ(heard[i].tag, expected[i].tag);
        EXPECT_EQ(heard[i].tagOwner, expected[i].tagOwner);
        EXPECT_EQ(heard[i].entry, expected[i].entry);
        EXPECT_EQ(heard[i].bytes, expected[i].bytes);
    }
}

TEST_F(MessageListenTest, ACallbackAnswersEachRequestAsTheDaemonLogsIt)
{
    Simulator sim(board().fixture);
    registerFor(vendor);
    ASSERT_EQ(mpci_listen(note, &heard), 0);
    answerWith = {0x7e, 0x10, 0x00, 0xaa, 0x55};
    sim.clearCalls();
    Control control;
    sendMessage(control, 8, 6, true, vendorMessage(vendor, 1));
    // A response nobody waits for is not answered.
    sendMessage(control, 8, 2, false, vendorMessage(vendor, 2));
    ASSERT_TRUE(processUntilHeard(2));
    EXPECT_THAT(answered, ElementsAre(MPCI_OK));
    std::vector<json> sends;
    for (const json& call : sim.calls())
    {
        if (call.at("member") == "SendMctpMessagePayload")
        {
            sends.push_back(call);
        }
    }
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].at("service"), mctpService);
    EXPECT_EQ(sends[0].at("path"), "/xyz/openbmc_project/mctp");
    EXPECT_EQ(sends[0].at("interface"), "xyz.openbmc_project.MCTP.Base");
    EXPECT_EQ(sends[0].at("args"),
              json({8, 6, false, {0x7e, 0x10, 0x00, 0xaa, 0x55}}));
}

TEST_F(MessageListenTest, AnAnswerTheDaemonDidNotQueueFailsWithOneLine)
{
    Simulator sim(board().fixture);
    registerFor(vendor);
    const Bytes answer = {0x7e, 0x10, 0x00, 0x01};
    const struct
    {
        uint8_t eid;
        const char* line;
    } cases[] = {
        {9, "[mpci_respond] EID 9 tag 3: the daemon answered -3\n"},
        {40, "[mpci_respond] EID 40 tag 3: the daemon answered -1\n"},
        {10, "[mpci_respond] EID 10 tag 3: sd_bus_call: "
             "org.freedesktop.DBus.Error.IOError: Input/output error\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(int(c.eid));
        CerrCapture err;
        EXPECT_EQ(mpci_respond(c.eid, 3, answer.data(), 4), MPCI_SEND_FAILED);
        EXPECT_EQ(err.str(), c.line);
    }
    CerrCapture quiet;
    EXPECT_EQ(mpci_respond(8, 3, answer.data(), 4), MPCI_OK);
    EXPECT_EQ(quiet.str(), "");

    sim.stop();
    CerrCapture err;
    EXPECT_EQ(mpci_respond(8, 3, answer.data(), 4), MPCI_SEND_FAILED);
    EXPECT_THAT(err.str(),
                HasSubstr("[mpci_respond] EID 8 tag 3: sd_bus_call: "
                          "org.freedesktop.DBus.Error.ServiceUnknown"));
}

TEST_F(MessageListenTest, NothingRunsAfterUnlistenNotEvenForSignalsRead)
{
    Simulator sim(board().fixture);
    registerFor(vendor);
    ASSERT_EQ(mpci_listen(note, &heard), 0);
    Control control;
    const Bytes answer = {0x7e, 0x10, 0x00};
    sendMessage(control, 8, 1, true, vendorMessage(vendor, 1));
    // The daemon's answer comes after its signal: once the blocking call
    // returned, the signal waits in the connection's read queue.
    ASSERT_EQ(mpci_respond(8, 1, answer.data(), 3), MPCI_OK);
    uint64_t queued = 0;
    ASSERT_GE(sd_bus_get_n_queued_read(libraryBus(), &queued), 0);
    EXPECT_GE(queued, 1u);
    // Never inside a blocking call; the descriptor shows the message.
    EXPECT_TRUE(heard.empty());
    pollfd ready{mpci_get_fd(), static_cast<short>(mpci_get_events()), 0};
    EXPECT_EQ(::poll(&ready, 1, 0), 1);
    ASSERT_EQ(mpci_unlisten(), 0);
    processFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(heard.empty());

    // The bus no longer sends the signal: the round trip after unlisten
    // ensures it took the rule off, the one after the signal that the
    // signal, if routed, came before its answer.
    ASSERT_EQ(mpci_respond(8, 1, answer.data(), 3), MPCI_OK);
    sendMessage(control, 8, 2, true, vendorMessage(vendor, 2));
    ASSERT_EQ(mpci_respond(8, 1, answer.data(), 3), MPCI_OK);
    ASSERT_GE(sd_bus_get_n_queued_read(libraryBus(), &queued), 0);
    EXPECT_EQ(queued, 0u);
    processFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(heard.empty());
    EXPECT_EQ(mpci_unlisten(), 0);
}

TEST_F(MessageListenTest, ARegistrationMovesTheListeningToItsVendor)
{
    Simulator sim(board().fixture);
    registerFor(vendor);
    ASSERT_EQ(mpci_listen(note, &heard), 0);
    const std::string first = uniqueNameOf(libraryBus());
    EXPECT_EQ(mpci_unregister(), MPCI_OK);
    Control control;
    sendMessage(control, 8, 1, true, vendorMessage(vendor, 1));
    ASSERT_TRUE(processUntilHeard(1));

    registerFor(otherVendor);
    ASSERT_NE(uniqueNameOf(libraryBus()), first);
    sendMessage(control, 8, 2, true, vendorMessage(vendor, 2));
    sendMessage(control, 10, 3, true, vendorMessage(otherVendor, 3));
    ASSERT_TRUE(processUntilHeard(2));
    processFor(std::chrono::milliseconds(100));
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1].bytes, vendorMessage(otherVendor, 3));
    EXPECT_EQ(heard[1].entry, 0);
}

// A host's own rule without a sender routes every look-alike to the shared
// connection; the library's handler holds each one against the daemon's
// owner now, followed as the daemon restarts.
TEST_F(MessageListenTest, OnlyTheDaemonsOwnerNowIsHeard)
{
    std::optional<Simulator> sim(std::in_place, board().fixture);
    registerFor(vendor);
    ASSERT_EQ(mpci_listen(note, &heard), 0);
    sd_bus_slot* hostRule = nullptr;
    ASSERT_GE(sd_bus_add_match(libraryBus(), &hostRule,
                               "type='signal',member='MessageReceivedSignal'",
                               nullptr, nullptr),
              0);
    {
        Control control;
        sendMessage(control, 8, 1, true, vendorMessage(vendor, 1), true);
        // While the name is gone its old connection is another client.
        control.leaveBus(mctpService, 0);
        sendMessage(control, 8, 2, true, vendorMessage(vendor, 2));
        control.joinBus(mctpService);
        sendMessage(control, 8, 3, true, vendorMessage(vendor, 3));
        ASSERT_TRUE(processUntilHeard(1));
        processFor(std::chrono::milliseconds(100));
    }
    // The daemon restarts: another connection owns the name.
    sim.reset();
    sim.emplace(board().fixture);
    {
        Control control;
        sendMessage(control, 8, 4, true, vendorMessage(vendor, 4));
        ASSERT_TRUE(processUntilHeard(2));
        processFor(std::chrono::milliseconds(100));
    }
    sd_bus_slot_unref(hostRule);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].bytes, vendorMessage(vendor, 3));
    EXPECT_EQ(heard[1].bytes, vendorMessage(vendor, 4));
}

// A response that came after the send's wait ended is no send's any more:
// the daemon signals it, and the host hears it with tag owner 0.
TEST_F(MessageListenTest, AResponseAfterTheSendGaveUpIsDelivered)
{
    Board b = board();
    b.fixture["mctp"]["endpoints"]["9"]["default"] = {
        {"noResponse", true}, {"lateResponse", "7e100077"}, {"lateTag", 6}};
    Simulator sim(b.fixture);
    registerFor(vendor);
    ASSERT_EQ(mpci_listen(note, &heard), 0);
    const uint8_t request[] = {0x7e, 0x10, 0x00};
    uint8_t response[8] = {};
    VTQPCIeCmd cmd = commandFor(9, request, 3, response, sizeof(response), 50);
    CerrCapture quiet;
    EXPECT_EQ(VTQ_sendPCIeCmd(&cmd), -1);
    ASSERT_TRUE(processUntilHeard(1));
    EXPECT_EQ(heard[0].eid, 9);
    EXPECT_EQ(heard[0].tag, 6);
    EXPECT_EQ(heard[0].tagOwner, 0);
    EXPECT_EQ(heard[0].entry, 1);
    EXPECT_EQ(heard[0].bytes, (Bytes{0x7e, 0x10, 0x00, 0x77}));
}

// 10^4 messages a second for half a second, from the fixture's timeline:
// every one arrives, in order, while the host processes.
TEST_F(MessageListenTest, ABurstAtTenThousandASecondLosesNothing)
{
    constexpr int count = 5000;
    Board b = board();
    json events = json::array();
    for (int i = 0; i < count; ++i)
    {
        events.push_back({{"atMs", i / 10},
                          {"endpointMessage",
                           {{"eid", 8},
                            {"tag", i % 8},
                            {"payload", "7e1000" + twoDigits((i >> 8) & 0xff) +
                                            twoDigits(i & 0xff)}}}});
    }
    b.fixture["timelines"]["burst"] = {{"events", events}};
    Simulator sim(b.fixture, {.callLog = false});
    registerFor(vendor);
    ASSERT_EQ(mpci_listen(note, &heard), 0);
    Control control;
    control.startTimeline("burst");
    ASSERT_TRUE(processUntilHeard(count)) << heard.size();
    for (int i = 0; i < count; ++i)
    {
        ASSERT_THAT(heard[i].bytes,
                    ElementsAre(0x7e, 0x10, 0x00, (i >> 8) & 0xff, i & 0xff))
            << i;
        ASSERT_EQ(heard[i].tag, i % 8);
    }
}

} // namespace
} // namespace mpci::test
