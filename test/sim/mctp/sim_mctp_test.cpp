// SPDX-License-Identifier: Apache-2.0
// mpci-sim's MCTP responder: each outcome kind, the per-endpoint sequence
// (failFirst, script, after, default), unknown EIDs and delayed replies.
#include "signal_log.hpp"
#include "sim_client.hpp"
#include "simulator.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace mpci::test
{
namespace
{

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Runs a simulator on a fixture of endpoints, calls it over D-Bus and compares the error name,
// message and arguments that come back. Arguments are held as JSON, so one comparison covers
// replies of differing signatures. Tables drive the plain cases, while delayed and late replies
// need an asynchronous call or a signal log. An endpoint's place in its sequence lives in the
// simulator and moves on with the calls made, so the number and order of calls within a test
// matter.
constexpr const char* ioError = "org.freedesktop.DBus.Error.IOError";
// What the real daemon answers for every failure.
constexpr const char* eio = "Input/output error";

// Keys are EIDs and payloads are hex, so "7e1000" arrives as the bytes 126, 16, 0. The "default",
// "script", "after" and "failFirst" keys shape SendReceiveMctpMessagePayload, while "answer"
// shapes SendMctpMessagePayload. Tests refer to these entries by number, so changing one means
// changing the test that calls it.
const json fixture = json::parse(R"json({
  "mctp": {"endpoints": {
    "1":  {"default": {"respond": "7e1000"}},
    "2":  {"default": {"respond": ""}},
    "3":  {"default": {"respondLength": 65535}},
    "4":  {"default": {"echo": true}},
    "5":  {"default": {"error": true}},
    "6":  {"default": {"error": "org.freedesktop.DBus.Error.NoReply",
                       "message": "endpoint gone"}},
    "7":  {"default": {"reply": [{"type": "s", "value": "x"}]}},
    "8":  {"default": {"reply": [{"type": "au", "value": [1, 2]}]}},
    "9":  {"default": {"respond": "01", "extra": [{"type": "u", "value": 7},
                                                  {"type": "s", "value": "more"}]}},
    "10": {"failFirst": 2, "script": [{"respond": "aa"}],
           "default": {"respond": "bb"}},
    "11": {"script": [{"respond": "01"}, {"respond": "02"}], "after": "repeat"},
    "12": {"script": [{"respond": "01"}]},
    "13": {"script": [{"respond": "01"}], "after": "default",
           "default": {"error": true, "message": "done"}},
    "14": {},
    "15": {"script": [{"echo": true, "extra": [{"type": "y", "value": 1}]}]},
    "16": {"default": {"reply": []}},
    "20": {"default": {"respond": "99", "delayMs": 300}},
    "21": {"default": {"noResponse": true}},
    "30": {"answer": {"status": -3}},
    "31": {"answer": {"error": true}},
    "32": {"answer": {"error": "org.freedesktop.DBus.Error.NoReply",
                      "message": "gone"}},
    "33": {"answer": {"status": 0, "delayMs": 300}},
    "34": {"default": {"noResponse": true, "lateResponse": "7e100009",
                       "lateTag": 5}}
  }}
})json");

// One expected answer: an error name (and message), or the reply's args.
struct Answer
{
    // Empty means that the call is expected to succeed.
    std::string error;
    std::string message;
    // One element per D-Bus argument. A byte array is a nested array, so a plain payload reply
    // looks like [[126, 16, 0]].
    json args;
};

// Wraps the bytes as the first argument and appends the elements of `extra` as further arguments:
// bytes({1}, [7, "more"]) gives [[1], 7, "more"].
Answer bytes(const std::vector<int>& values, const json& extra = json::array())
{
    json args = json::array({values});
    for (const json& arg : extra)
    {
        args.push_back(arg);
    }
    return {"", "", args};
}

// The arguments are an empty array and not null, because the sequence test compares them for
// failed calls too and the two are unequal in JSON.
Answer failure(std::string name, std::string message = "")
{
    return {std::move(name), std::move(message), json::array()};
}

// GoogleTest builds a new object for each test, so scripts and failFirst counts start afresh. The
// simulator is declared first and therefore outlives the client.
class SimMctpTest : public ::testing::Test
{
  protected:
    Simulator sim{fixture};
    SimClient client;
};

TEST_F(SimMctpTest, EachEndpointAnswersItsSequenceOfOutcomes)
{
    const Answer injected = failure(ioError, "Injected failure (failFirst)");
    struct Case
    {
        // Says what is broken if the case fails; it is printed with the failure.
        const char* fault;
        std::uint8_t eid;
        // The length of this list is also the number of calls made.
        std::vector<Answer> answers; // for consecutive calls with 0x7e 0x01
    };
    // The cases share one simulator, so an EID with a script must not be listed twice. For EID 10,
    // failFirst 2 gives two injected failures, then the script gives aa once, then the default
    // gives bb for good. EID 11 has "after" set to repeat, so its two steps run 1, 2, 1, 2, 1. EID
    // 200 is not in the fixture.
    const Case cases[] = {
        {"respond bytes wrong or not repeated",
         1,
         {bytes({0x7e, 0x10, 0x00}), bytes({0x7e, 0x10, 0x00})}},
        {"an empty response not failed as the daemon does",
         2,
         {failure(ioError, eio)}},
        {"echo not the request", 4, {bytes({0x7e, 0x01})}},
        {"error true not a bare IOError", 5, {failure(ioError)}},
        {"named error lost its name or message",
         6,
         {failure("org.freedesktop.DBus.Error.NoReply", "endpoint gone")}},
        {"reply arguments not sent as given",
         7,
         {{"", "", json::array({"x"})}}},
        {"reply of another array type not sent as given",
         8,
         {{"", "", json::parse("[[1, 2]]")}}},
        {"empty reply not empty", 16, {{"", "", json::array()}}},
        {"extra arguments lost", 9, {bytes({0x01}, json::array({7, "more"}))}},
        {"failFirst, script, default out of order",
         10,
         {injected, injected, bytes({0xaa}), bytes({0xbb}), bytes({0xbb})}},
        {"repeat not starting the script again",
         11,
         {bytes({1}), bytes({2}), bytes({1}), bytes({2}), bytes({1})}},
        {"the default default is not echo",
         12,
         {bytes({1}), bytes({0x7e, 0x01}), bytes({0x7e, 0x01})}},
        {"after default not using default",
         13,
         {bytes({1}), failure(ioError, "done"), failure(ioError, "done")}},
        {"an empty endpoint does not echo",
         14,
         {bytes({0x7e, 0x01}), bytes({0x7e, 0x01})}},
        {"echo with extra lost either part",
         15,
         {bytes({0x7e, 0x01}, json::array({1}))}},
        {"unknown EID not the daemon's error", 200, {failure(ioError, eio)}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.fault);
        for (std::size_t i = 0; i < c.answers.size(); ++i)
        {
            SCOPED_TRACE("call " + std::to_string(i + 1));
            const Answer& expected = c.answers[i];
            // The request is the same on each call, so an echo shows up as 7e 01 and can't be
            // confused with a scripted byte.
            const CallResult result = client.sendPayload(c.eid, {0x7e, 0x01});
            // These are EXPECTs so that a mismatch does not cut the sequence short and the later
            // calls still get checked.
            EXPECT_EQ(result.error, expected.error);
            EXPECT_EQ(result.message, expected.message);
            EXPECT_EQ(result.args, expected.args);
        }
    }
}

TEST_F(SimMctpTest, RespondLengthSendsCountingBytes)
{
    const CallResult result = client.sendPayload(3, {0x7e});
    ASSERT_TRUE(result.ok()) << result.error;
    const json& payload = result.args.at(0);
    // Must stop the test on failure, since the indexing below relies on this size.
    ASSERT_EQ(payload.size(), 65535U);
    // Samples 66 positions instead of comparing 65535. The step is not a multiple of 256, so the
    // expected byte changes from sample to sample: 0, then 997 & 0xff = 229, and so on.
    for (std::size_t i = 0; i < payload.size(); i += 997)
    {
        EXPECT_EQ(payload[i], i & 0xff) << "byte " << i;
    }
    // The loop ends at 64805, so the last byte needs its own check; it is 254.
    EXPECT_EQ(payload[65534], 65534 & 0xff);
}

TEST_F(SimMctpTest, EchoReturnsLargeAndEmptyPayloads)
{
    std::vector<std::uint8_t> large(4096);
    for (std::size_t i = 0; i < large.size(); ++i)
    {
        // The cast keeps the low eight bits, so index 37 holds 259 - 256 = 3. As 7 is odd, 256
        // neighbouring bytes all differ, which exposes lost or shifted data.
        large[i] = static_cast<std::uint8_t>(i * 7);
    }
    const CallResult result = client.sendPayload(4, large);
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.args, json::array({large}));
    // Echoing nothing is an empty response, which the daemon fails.
    const CallResult empty = client.sendPayload(4, {});
    EXPECT_EQ(empty.error, ioError);
    EXPECT_EQ(empty.message, eio);
}

TEST_F(SimMctpTest, ASilentEndpointFailsAfterTheRequestedWait)
{
    // Zero checks that the error is the same without a wait; 300 checks that the wait is honoured.
    for (std::uint16_t timeoutMs : {0, 300})
    {
        SCOPED_TRACE(timeoutMs);
        const auto start = Clock::now();
        const CallResult result = client.sendPayload(21, {0x7e}, timeoutMs);
        const auto waited = Clock::now() - start;
        EXPECT_EQ(result.error, ioError);
        EXPECT_EQ(result.message, eio);
        // Only a lower bound is tested, so a slow machine does not fail the test.
        EXPECT_GE(waited, std::chrono::milliseconds(timeoutMs));
    }
}

TEST(SimMctpUnknownEidTest, TheConfiguredOutcomeAnswersEveryUnlistedEid)
{
    // Uses its own simulator because the shared fixture has no "unknownEid", and there an unlisted
    // EID gets the daemon's error.
    Simulator sim(json::parse(R"json({"mctp": {
        "unknownEid": {"respond": "ff",
                       "extra": [{"type": "s", "value": "unlisted"}]},
        "endpoints": {"8": {}}}})json"));
    SimClient client;
    // Both ends of the byte range and both neighbours of the listed EID 8.
    for (int eid : {0, 7, 9, 255})
    {
        SCOPED_TRACE(eid);
        const CallResult result =
            client.sendPayload(static_cast<std::uint8_t>(eid), {0x7e});
        ASSERT_TRUE(result.ok()) << result.error;
        EXPECT_EQ(result.args, json::parse(R"json([[255], "unlisted"])json"));
    }
    // EID 8 has an empty entry and so echoes: 0x7e is 126.
    EXPECT_EQ(client.sendPayload(8, {0x7e}).args, json::parse("[[126]]"))
        << "a listed EID must not get the unknownEid outcome";
}

TEST_F(SimMctpTest, ADelayedReplyDoesNotBlockOtherCalls)
{
    // clang-tidy follows a throw inside nlohmann::json's members into the
    // implicit ones here, which only move and destroy it.
    // NOLINTNEXTLINE(bugprone-exception-escape)
    struct Pending
    {
        bool done = false;
        std::string error;
        json args;
    } pending;
    // Called by sd-bus while the connection is being processed, with `pending` as userdata. It
    // copies what it needs, because the reply is only borrowed for the duration of the call.
    auto onReply = [](sd_bus_message* reply, void* userdata,
                      sd_bus_error* /*error*/) -> int {
        auto* p = static_cast<Pending*>(userdata);
        p->done = true;
        // An error reply also ends the wait, so a failure shows up in the checks at the end and
        // not as a timeout.
        if (const sd_bus_error* e = sd_bus_message_get_error(reply))
        {
            p->error = e->name;
        }
        else
        {
            p->args = messageArgs(reply);
        }
        return 0;
    };

    sd_bus_message* request = nullptr;
    // Built by hand because the call has to be sent without waiting for its reply.
    ASSERT_GE(sd_bus_message_new_method_call(
                  client.get(), &request, mctpService,
                  "/xyz/openbmc_project/mctp", "xyz.openbmc_project.MCTP.Base",
                  "SendReceiveMctpMessagePayload"),
              0);
    // sd_bus_message_append_basic reads through a pointer, so these variables must have the exact
    // width of their D-Bus types: one byte for 'y' and two for 'q'.
    const std::uint8_t eid = 20;
    const std::uint8_t payload[] = {0x7e};
    // Longer than the 300 ms for which endpoint 20 holds its reply back.
    const std::uint16_t timeout = 1000;
    ASSERT_GE(sd_bus_message_append_basic(request, 'y', &eid), 0);
    ASSERT_GE(sd_bus_message_append_array(request, 'y', payload, 1), 0);
    ASSERT_GE(sd_bus_message_append_basic(request, 'q', &timeout), 0);
    sd_bus_slot* slot = nullptr;
    // Taken before sending, so the measured time includes the whole delay.
    const auto start = Clock::now();
    // Asking for a slot ties the callback's life to it. The final 0 selects the default sd-bus
    // timeout.
    ASSERT_GE(
        sd_bus_call_async(client.get(), &slot, request, onReply, &pending, 0),
        0);
    // The bus keeps its own reference while the call is under way.
    sd_bus_message_unref(request);

    // Another endpoint answers while the first reply is held back.
    const CallResult quick = client.sendPayload(1, {0x7e});
    const auto quickTime = Clock::now() - start;
    EXPECT_TRUE(quick.ok()) << quick.error;
    // The limit lies below the 300 ms delay, so a reply that had queued behind the delayed one
    // would miss it.
    EXPECT_LT(quickTime, std::chrono::milliseconds(250));
    EXPECT_FALSE(pending.done);

    // Bounded, so a reply that does not come ends in the ASSERT below and not in a hang.
    while (!pending.done && Clock::now() - start < std::chrono::seconds(10))
    {
        if (sd_bus_process(client.get(), nullptr) == 0)
        {
            // Waits at most 100000 microseconds, a tenth of a second, so the time limit is checked
            // again regularly.
            sd_bus_wait(client.get(), 100000);
        }
    }
    const auto delayedTime = Clock::now() - start;
    // Released before the ASSERT, which may return from the test: afterwards the callback can no
    // longer write to the local `pending`.
    sd_bus_slot_unref(slot);
    ASSERT_TRUE(pending.done);
    EXPECT_EQ(pending.error, "");
    // The fixture's "99" is hex, hence 153.
    EXPECT_EQ(pending.args, json::parse("[[153]]"));
    EXPECT_GE(delayedTime, std::chrono::milliseconds(300));
}

TEST_F(SimMctpTest, MalformedCallsAreRefused)
{
    struct Case
    {
        const char* fault;
        const char* path;
        const char* member;
        const char* error;
    };
    // Each call carries a single byte, which fits neither payload method. The last two cases
    // expect a different error for the same arguments, so the member and the path must be judged
    // before the arguments are.
    const Case cases[] = {
        {"wrong arguments accepted", "/xyz/openbmc_project/mctp",
         "SendReceiveMctpMessagePayload",
         "org.freedesktop.DBus.Error.InvalidArgs"},
        {"wrong answer arguments accepted", "/xyz/openbmc_project/mctp",
         "SendMctpMessagePayload", "org.freedesktop.DBus.Error.InvalidArgs"},
        {"other MCTP.Base members answered", "/xyz/openbmc_project/mctp",
         "ReserveBandwidth", "org.freedesktop.DBus.Error.UnknownMethod"},
        {"MCTP.Base served on an endpoint's path",
         "/xyz/openbmc_project/mctp/device/8", "SendReceiveMctpMessagePayload",
         "org.freedesktop.DBus.Error.UnknownObject"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.fault);
        const CallResult result = client.call(
            mctpService, c.path, "xyz.openbmc_project.MCTP.Base", c.member,
            [](sd_bus_message* m) { return sd_bus_message_append(m, "y", 8); });
        // Just the error name is compared, as the message text is not part of what is tested here.
        EXPECT_EQ(result.error, c.error);
    }
}

// SendMctpMessagePayload: each endpoint's answer; 0 for one without, -1
// for an EID the daemon does not know.
TEST_F(SimMctpTest, EachEndpointAnswersTheAnswerCallAsItsFixtureSays)
{
    // An unknown EID is a normal reply with status -1 here, whereas SendReceiveMctpMessagePayload
    // fails for one. "error": true differs too: EID 31 carries the daemon's message, while EID 5
    // in the other call has an empty one.
    const struct
    {
        uint8_t eid = 0;
        Answer answer;
    } cases[] = {
        {1, {"", "", json::array({0})}},
        {30, {"", "", json::array({-3})}},
        {99, {"", "", json::array({-1})}},
        {31, failure(ioError, eio)},
        {32, failure("org.freedesktop.DBus.Error.NoReply", "gone")},
    };
    for (const auto& c : cases)
    {
        // Without the cast the EID would be printed as a character.
        SCOPED_TRACE(int(c.eid));
        const CallResult r = client.call(
            mctpService, "/xyz/openbmc_project/mctp",
            "xyz.openbmc_project.MCTP.Base", "SendMctpMessagePayload",
            [&](sd_bus_message* m) {
            const uint8_t payload[] = {0x7e, 0x10, 0x00};
            // Appends the EID, a byte and a boolean, with the payload array following. An append
            // failure is passed on as the callback's result.
            const int k = sd_bus_message_append(m, "yyb", c.eid, 3, 0);
            return k < 0 ? k
                         : sd_bus_message_append_array(m, 'y', payload,
                                                       sizeof(payload));
            });
        EXPECT_EQ(r.error, c.answer.error);
        // The message is compared for failures and the arguments for successes.
        if (!c.answer.error.empty())
        {
            EXPECT_EQ(r.message, c.answer.message);
        }
        else
        {
            EXPECT_EQ(r.args, c.answer.args);
        }
    }
    // EID 33 is called apart from the table because its answer is delayed and because the log
    // check below needs to know which call came last.
    const auto start = Clock::now();
    const CallResult r =
        client.call(mctpService, "/xyz/openbmc_project/mctp",
                    "xyz.openbmc_project.MCTP.Base", "SendMctpMessagePayload",
                    [](sd_bus_message* m) {
        const uint8_t payload[] = {0x7e};
        const int k = sd_bus_message_append(m, "yyb", 33, 0, 0);
        return k < 0 ? k : sd_bus_message_append_array(m, 'y', payload, 1);
        });
    EXPECT_EQ(r.args, json::array({0}));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
    // Logged as the daemon received it.
    const auto calls = sim.calls();
    // Calling back() on an empty list is undefined, so this has to stop the test.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().at("member"), "SendMctpMessagePayload");
    // The arguments are logged in call order: EID, byte, boolean and payload. The 0 sent for 'b'
    // is logged as false.
    EXPECT_EQ(calls.back().at("args"), json({33, 0, false, {0x7e}}));
}

// A silent endpoint that answers after the daemon gave up: the call fails
// after its wait, then the daemon signals the response nobody waits for.
TEST_F(SimMctpTest, ALateResponseComesAsTheSignalAfterTheCallFailed)
{
    // The match is in place before the call, so the signal can't be missed however soon it follows
    // the error.
    SignalLog log(client.get(),
                  {"type='signal',interface='xyz.openbmc_project.MCTP.Base',"
                   "member='MessageReceivedSignal'"});
    // The short wait of 50 ms lets the call fail quickly; the late response is sent after that.
    const CallResult r = client.sendPayload(34, {0x7e, 0x10, 0x00}, 50);
    EXPECT_EQ(r.error, ioError);
    ASSERT_TRUE(log.waitForCount(1));
    // A signal carries the sender's unique bus name, not its well-known one, so the service's
    // current owner has to be looked up.
    EXPECT_EQ(log.signals()[0].sender, client.ownerOf(mctpService));
    // 126 is 0x7e, the first byte of the response, which also stays in the payload. Then come the
    // EID, the fixture's lateTag 5, a false flag and the four bytes of "7e100009".
    EXPECT_EQ(log.signals()[0].args,
              json({126, 34, 5, false, {0x7e, 0x10, 0x00, 0x09}}));
}

} // namespace
} // namespace mpci::test
