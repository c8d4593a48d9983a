// SPDX-License-Identifier: Apache-2.0
// mpcitool as a person runs it: the real program against mpci-sim on the
// test bus, which it reaches through --bus alone. Output formats, exit
// codes and argument errors of every command.
#include "board.hpp"
#include "bus_environment.hpp"
#include "simulator.hpp"
#include "tool_run.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mpci::test
{
namespace
{

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The first line is looked for to show that it is absent. The second is expected once per run that
// registers vendor 0x1000, because standardBoard() holds a single unsupported device of that
// vendor, 0x9999.
const std::string failedLine = "Failed VTQ_sendPCIeCmd";
const std::string unsupportedLine = "DeviceId[9999] is not support.";

// Points every other way to a bus at nothing, so that a tool that ignored
// --bus, or set only part of what sd-bus reads, would reach no bus.
void hideTestBus()
{
    ::setenv("DBUS_STARTER_BUS_TYPE", "session", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/session", 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system", 1);
    ::setenv("DBUS_STARTER_ADDRESS", "unix:path=/nonexistent/starter", 1);
}

// Two supported controllers of vendor 0x1000 (EID 9 at device 1 function
// 2), an unsupported device of that vendor and a device of another one.
Board standardBoard()
{
    // An endpoint takes bus, device and function apart, while a device takes the last two packed
    // as device * 8 + function. For card1 that is (1 << 3) | 2 = 10, matching device 1 function 2
    // of EID 9 on bus 4. EID 8 gives a fixed answer and EID 9 echoes the request. Tests that need
    // another answer from EID 8 set it again before they create the Simulator.
    Board board;
    board.endpoint(8, 0x1000, 3, 0, 0);
    board.endpoint(9, 0x1000, 4, 1, 2);
    board.endpoint(10, 0x8086, 5, 0, 0);
    board.device("card0", 0x1000, 0x10E2, 3, 0);
    board.device("card1", 0x1000, 0x005D, 4, (1 << 3) | 2);
    board.device("odd", 0x1000, 0x9999, 6, 0);
    board.device("nic", 0x8086, 0x1533, 5, 0);
    board.mctpEndpoint(8, {{"default", {{"respond", "7f0102"}}}});
    board.mctpEndpoint(9, {{"default", {{"echo", true}}}});
    return board;
}

// "@bus" stands for the test bus's address.
ProgramRun tool(std::vector<std::string> args)
{
    // The arguments are a copy, so a caller can run the same list again or extend it, and traces
    // of a case show the short placeholder.
    for (std::string& arg : args)
    {
        if (arg == "@bus")
        {
            arg = busAddress();
        }
    }
    return runTool(args);
}

// One attempt to send is one such call, so the size of the result is the number of attempts made.
// In a call, "args" holds the EID, the payload and the wait in milliseconds, and "atUs" the time
// of the call.
std::vector<json> sendCalls(const Simulator& sim)
{
    std::vector<json> sends;
    for (const json& call : sim.calls())
    {
        if (call["member"] == "SendReceiveMctpMessagePayload")
        {
            sends.push_back(call);
        }
    }
    return sends;
}

// Compares whole lines, not parts of them, and ignores their position. That suits standard error,
// where other lines may stand around the one sought.
std::size_t countLines(const std::string& text, const std::string& line)
{
    std::size_t n = 0;
    for (const std::string& l : linesOf(text))
    {
        n += l == line ? 1 : 0;
    }
    return n;
}

// The aliases below give the tests separate suite names on one fixture class. The setup runs once
// per suite, before its first test starts the tool; repeating it for the next suite sets the same
// values again.
class ToolTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        hideTestBus();
    }
};

using DiscoverTest = ToolTest;
using SendTest = ToolTest;
using ArgumentErrorTest = ToolTest;
using HelpAndCatalogueTest = ToolTest;

// The index counts the reported controllers only. EID 10 is left out because its vendor differs,
// and the unsupported device appears on standard error instead of in the table. One simulator
// serves all three runs.
TEST_F(DiscoverTest, PrintsTheControllersAsATable)
{
    Simulator sim(standardBoard().fixture);
    // Every accepted spelling of the vendor gives the same table.
    for (const char* vendor : {"1000", "0x1000", "0X1000"})
    {
        SCOPED_TRACE(vendor);
        const ProgramRun run =
            tool({"discover", "--vendor", vendor, "--bus", "@bus"});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, "INDEX  EID  DEVICE  MODEL   VENDOR\n"
                           "0      8    0x10e2  RXC430  0x1000\n"
                           "1      9    0x005d  RXC210  0x1000\n");
        // The library's own line stays where it wrote it.
        EXPECT_EQ(run.err, unsupportedLine + "\n");
    }
}

TEST_F(DiscoverTest, JsonStaysParseableWithTheLibraryLinesOnStandardError)
{
    Simulator sim(standardBoard().fixture);
    // Parsing the whole of standard output is itself the check: a library line left in it would
    // make json::parse throw. Comparing parsed values leaves key order and spacing open.
    const ProgramRun run =
        tool({"discover", "--vendor", "1000", "--bus", "@bus", "--json"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(json::parse(run.out), json::parse(R"json([
        {"index": 0, "eid": 8, "deviceId": "0x10e2", "model": "RXC430",
         "vendorId": "0x1000"},
        {"index": 1, "eid": 9, "deviceId": "0x005d", "model": "RXC210",
         "vendorId": "0x1000"}])json"));
    EXPECT_EQ(run.err, unsupportedLine + "\n");
}

// Finding nothing exits with 1, which keeps it apart from the 2 of an argument error.
TEST_F(DiscoverTest, FindingNothingExitsOne)
{
    Simulator sim(standardBoard().fixture);
    struct Case
    {
        const char* name;
        std::vector<std::string> args;
        std::string out; // for --json: the JSON document
        std::vector<std::string> err;
    };
    const std::string noCtrl = "[mpci_register] No ctrl found!";
    // The library's "No ctrl found!" line is expected on standard output in the text cases and on
    // standard error with --json. Vendor 8086 has a device and an endpoint on the board, but model
    // 1533 is unsupported, so it ends like a vendor with nothing and has one more line on standard
    // error.
    const std::vector<Case> cases = {
        {"a vendor with no device",
         {"discover", "--vendor", "2000", "--bus", "@bus"},
         noCtrl + "\n",
         {"mpcitool: no controllers of vendor 0x2000 found"}},
        {"a vendor with only an unsupported device",
         {"discover", "--vendor", "8086", "--bus", "@bus"},
         noCtrl + "\n",
         {"DeviceId[1533] is not support.",
          "mpcitool: no controllers of vendor 0x8086 found"}},
        {"--json: an empty array, the library's line moved to stderr",
         {"discover", "--vendor", "2000", "--bus", "@bus", "--json"},
         "[]",
         {noCtrl, "mpcitool: no controllers of vendor 0x2000 found"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const ProgramRun run = tool(c.args);
        EXPECT_EQ(run.exitCode, 1);
        // The value "[]" marks the JSON case. It is compared after parsing, so the tool may format
        // an empty array as it likes.
        if (c.out == "[]")
        {
            EXPECT_EQ(json::parse(run.out), json::array());
        }
        else
        {
            EXPECT_EQ(run.out, c.out);
        }
        EXPECT_EQ(linesOf(run.err), c.err);
    }
}

// The simulator is running on the test bus, so a tool that found its way there by another route
// would list controllers and leave calls in the log. The table's first entry has no --bus at all,
// the second an address where nothing listens.
TEST_F(DiscoverTest, WithoutBusOrWithADeadOneReachesNoController)
{
    Simulator sim(standardBoard().fixture);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"discover", "--vendor", "1000"},
             {"discover", "--vendor", "1000", "--bus",
              "unix:path=/nonexistent/bus"}})
    {
        SCOPED_TRACE(::testing::PrintToString(args));
        const ProgramRun run = tool(args);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, "[mpci_register] No ctrl found!\n");
        // Only the start of the bus error is fixed, as the rest depends on why the connection
        // failed. The tool's own message must come last, after the library's.
        EXPECT_THAT(run.err, HasSubstr("Error getting managed objects: "));
        EXPECT_THAT(linesOf(run.err).back(),
                    "mpcitool: no controllers of vendor 0x1000 found");
    }
    EXPECT_THAT(sim.calls(), IsEmpty());
}

// The first three cases are spellings of one payload, and all cases must reach the daemon as the
// bytes 126, 16, 0. A single digit is accepted after 0x, so "0x0" is 00. The 20-byte answer counts
// up from 00 and shows the wrap: 16 bytes on the first row, 4 on the second.
TEST_F(SendTest, PrintsTheResponseAndSendsThePayloadAsGiven)
{
    struct Case
    {
        const char* name;
        json endpoint;
        std::vector<std::string> payload;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"spaced pairs",
         {{"default", {{"respond", "7f0102"}}}},
         {"7e", "10", "00"},
         "EID 8 answered 3 bytes\n7f 01 02\n"},
        {"one run",
         {{"default", {{"echo", true}}}},
         {"7e1000"},
         "EID 8 answered 3 bytes\n7e 10 00\n"},
        {"0x bytes and capitals",
         {{"default", {{"echo", true}}}},
         {"0x7E", "0x10", "0x0"},
         "EID 8 answered 3 bytes\n7e 10 00\n"},
        {"a response over 16 bytes wraps",
         {{"default", {{"respondLength", 20}}}},
         {"7e1000"},
         "EID 8 answered 20 bytes\n"
         "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n"
         "10 11 12 13\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Board board = standardBoard();
        // This must come before the Simulator is created from the fixture; it takes the place of
        // the answer standardBoard() gave EID 8.
        board.mctpEndpoint(8, c.endpoint);
        Simulator sim(board.fixture);
        std::vector<std::string> args = {"send", "--vendor", "1000", "--eid",
                                         "8",    "--bus",    "@bus"};
        args.insert(args.end(), c.payload.begin(), c.payload.end());

        const ProgramRun run = tool(args);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, unsupportedLine + "\n");
        const auto sends = sendCalls(sim);
        ASSERT_EQ(sends.size(), 1u);
        // The 5000 is the wait in milliseconds that the tool asks for when --wait is not given.
        EXPECT_EQ(sends[0]["args"], json::parse("[8, [126, 16, 0], 5000]"));
    }
}

TEST_F(SendTest, RetriesAsAskedAndNamesTheFailure)
{
    struct Case
    {
        const char* name;
        json endpoint;
        std::vector<std::string> options;
        int exitCode;
        // The number of calls the daemon must have logged, that is, the attempts really made. It
        // can be lower than --attempts when a failure is final or an earlier attempt answers.
        std::size_t sends;
        std::string out;
        std::string failure; // the last line on standard error
        int waitMs;          // the wait each call asked the daemon for
        int retryDelayMs;    // the least time between two calls
    };
    const json down = {{"default",
                        {{"error", "org.freedesktop.DBus.Error.IOError"},
                         {"message", "down"}}}};
    const std::string failed = "mpcitool: send to EID 8 failed: ";
    // Compare the attempts allowed with the sends expected. With "failFirst" 2 and three attempts,
    // two calls fail and the third answers, so the exit code is 0. A 4-byte answer against a
    // capacity of 3 stops after one send although two are allowed, while the same answer fits a
    // capacity of 4. Silence and an empty response are both tried again.
    const std::vector<Case> cases = {
        {"one attempt by default",
         down,
         {},
         1,
         1,
         "",
         failed + "unknown EID or refused (EHOSTUNREACH)",
         5000,
         0},
        {"every attempt fails, after its pause",
         down,
         {"--attempts", "3", "--retry-delay", "200"},
         1,
         3,
         "",
         failed + "unknown EID or refused (EHOSTUNREACH)",
         5000,
         200},
        {"the third attempt answers",
         {{"failFirst", 2}, {"default", {{"respond", "7f"}}}},
         {"--attempts", "3"},
         0,
         3,
         "EID 8 answered 1 byte\n7f\n",
         "",
         5000,
         0},
        {"a silent endpoint, for the wait given",
         {{"default", {{"noResponse", true}}}},
         {"--attempts", "2", "--wait", "300"},
         1,
         2,
         "",
         failed + "endpoint did not answer in 300 ms (ETIMEDOUT)",
         300,
         0},
        {"a response over the capacity fails at once",
         {{"default", {{"respondLength", 4}}}},
         {"--capacity", "3", "--attempts", "2"},
         1,
         1,
         "",
         failed + "response longer than 3 bytes (EMSGSIZE)",
         5000,
         0},
        {"a response of the capacity fits",
         {{"default", {{"respondLength", 4}}}},
         {"--capacity", "4"},
         0,
         1,
         "EID 8 answered 4 bytes\n00 01 02 03\n",
         "",
         5000,
         0},
        // The real daemon fails an empty response: injected as a reply.
        {"an empty response",
         {{"default", {{"reply", {typed("ay", json::array())}}}}},
         {"--attempts", "2"},
         1,
         2,
         "",
         failed + "empty response (ENODATA)",
         5000,
         0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Board board = standardBoard();
        board.mctpEndpoint(8, c.endpoint);
        Simulator sim(board.fixture);
        std::vector<std::string> args = {"send", "--vendor", "1000", "--eid",
                                         "8",    "--bus",    "@bus"};
        // The options go between the fixed arguments and the payload, which stays last.
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("7e1000");

        const ProgramRun run = tool(args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        // The tool says what failed; the library prints nothing.
        EXPECT_EQ(run.out, c.out);
        const auto sends = sendCalls(sim);
        ASSERT_EQ(sends.size(), c.sends);
        // The wait is checked on every attempt, not just the first. The gap between neighbours is
        // in microseconds, so a delay of 200 ms requires at least 200000. There is no upper bound,
        // so a slow machine does not fail the test.
        for (std::size_t i = 0; i < sends.size(); ++i)
        {
            EXPECT_EQ(sends[i]["args"][2], c.waitMs);
            if (i > 0)
            {
                EXPECT_GE(sends[i]["atUs"].get<std::uint64_t>() -
                              sends[i - 1]["atUs"].get<std::uint64_t>(),
                          std::uint64_t(c.retryDelayMs) * 1000);
            }
        }
        // The failure is the last line because the line about the unsupported device is written
        // earlier, during registration. Cases that succeed leave the field empty and skip this
        // check.
        if (c.exitCode != 0)
        {
            EXPECT_EQ(linesOf(run.err).back(), c.failure);
        }
    }
}

// Both cases allow two attempts: with one failure first the second attempt answers, with five none
// does. A success carries "response"; a failure carries "result" and "error" in its place.
TEST_F(SendTest, JsonCarriesTheResultAndItsKind)
{
    struct Case
    {
        const char* name;
        json endpoint;
        int exitCode;
        json document;
    };
    const std::vector<Case> cases = {
        {"answered on the second attempt",
         {{"failFirst", 1}, {"default", {{"respond", "7f0102"}}}},
         0,
         {{"eid", 8},
          {"request", "7e1000"},
          {"status", 0},
          {"response", "7f0102"}}},
        {"no attempt answered",
         {{"failFirst", 5}},
         1,
         {{"eid", 8},
          {"request", "7e1000"},
          {"status", 6},
          {"result", -EHOSTUNREACH},
          {"error", "send to EID 8 failed: unknown EID or refused "
                    "(EHOSTUNREACH)"}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Board board = standardBoard();
        board.mctpEndpoint(8, c.endpoint);
        Simulator sim(board.fixture);
        const ProgramRun run =
            tool({"send", "--vendor", "1000", "--eid", "8", "--bus", "@bus",
                  "--attempts", "2", "--json", "7e1000"});
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        // The whole document is compared, so an added or missing key fails the test. The error
        // text is the one the text output prints after "mpcitool: ", and -EHOSTUNREACH takes its
        // number from the platform's header.
        EXPECT_EQ(json::parse(run.out), c.document);
        // Standard error has the tool's line, none of the library's.
        EXPECT_EQ(countLines(run.err, failedLine), 0u) << run.err;
        EXPECT_EQ(countLines(run.err, unsupportedLine), 1u) << run.err;
    }
}

// A single answer takes two lines, the heading and the bytes, and --time adds a third. The
// duration itself varies, so just its form is checked: milliseconds with three decimals in text,
// an unsigned number of microseconds in JSON.
TEST_F(SendTest, TimeAddsTheRoundTrip)
{
    Simulator sim(standardBoard().fixture);
    const std::vector<std::string> send = {
        "send",  "--vendor", "1000",   "--eid", "8",
        "--bus", "@bus",     "--time", "7e1000"};

    ProgramRun run = tool(send);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const auto lines = linesOf(run.out);
    ASSERT_EQ(lines.size(), 3u) << run.out;
    EXPECT_EQ(lines[0], "EID 8 answered 3 bytes");
    EXPECT_TRUE(std::regex_match(
        lines[2], std::regex("round trip: [0-9]+\\.[0-9]{3} ms")))
        << lines[2];

    auto withJson = send;
    // The payload is the last argument, so inserting at end() - 1 puts the option in front of it.
    withJson.insert(withJson.end() - 1, "--json");
    run = tool(withJson);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const json document = json::parse(run.out);
    ASSERT_TRUE(document.contains("roundTripUs")) << run.out;
    EXPECT_TRUE(document["roundTripUs"].is_number_unsigned()) << run.out;

    // Without --time there is no timing at all.
    withJson.erase(std::find(withJson.begin(), withJson.end(), "--time"));
    EXPECT_FALSE(json::parse(tool(withJson).out).contains("roundTripUs"));
}

TEST_F(SendTest, SeveralEidsAreSentAtOnceAndAnswerAsTheyArrive)
{
    // EID 8 answers last although it is asked first; EID 20 is unknown to
    // the daemon and fails each attempt.
    Board board = standardBoard();
    // The 300 ms delay holds EID 8 back long enough for EID 9 to answer and for both attempts on
    // EID 20 to fail. The expected order of the output depends on it.
    board.mctpEndpoint(
        8, {{"default", {{"respond", "7f0102"}, {"delayMs", 300}}}});
    Simulator sim(board.fixture);
    const std::vector<std::string> send = {
        "send",  "--vendor", "1000",  "--eid", "8",          "--eid", "9",
        "--eid", "20",       "--bus", "@bus",  "--attempts", "2",     "7e1000"};

    ProgramRun run = tool(send);
    // One failed EID is enough for exit code 1, even though the other two answered and were
    // printed. Its failure goes to standard error, so standard output holds just the answers.
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_EQ(run.out, "EID 9 answered 3 bytes\n"
                       "7e 10 00\n"
                       "EID 8 answered 3 bytes\n"
                       "7f 01 02\n");
    EXPECT_EQ(countLines(run.err, "mpcitool: EID 20 is not among the "
                                  "controllers found; sending anyway"),
              1u)
        << run.err;
    EXPECT_EQ(countLines(run.err, "mpcitool: send to EID 20 failed: unknown "
                                  "EID or refused (EHOSTUNREACH), after 2 "
                                  "attempts"),
              1u)
        << run.err;
    // All three went out before EID 8 answered.
    std::vector<int> order;
    for (const json& call : sendCalls(sim))
    {
        order.push_back(call["args"][0]);
    }
    // The log follows the order in which the EIDs were given, with the second attempt on EID 20 at
    // the end. The output above follows the order of the answers instead.
    EXPECT_EQ(order, (std::vector<int>{8, 9, 20, 20}));

    // JSON: one object per line as each arrives, then the round's time.
    auto withJson = send;
    withJson.insert(withJson.end() - 1, {"--json", "--time"});
    run = tool(withJson);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    const auto lines = linesOf(run.out);
    ASSERT_EQ(lines.size(), 4u) << run.out;
    // With several EIDs the objects leave out "request", unlike the single document of a send to
    // one EID, and the error text ends with the number of attempts.
    EXPECT_EQ(json::parse(lines[0]),
              (json{{"eid", 9}, {"status", 0}, {"response", "7e1000"}}));
    EXPECT_EQ(json::parse(lines[1]),
              (json{{"eid", 20},
                    {"status", 6},
                    {"result", -EHOSTUNREACH},
                    {"error", "send to EID 20 failed: unknown EID or refused "
                              "(EHOSTUNREACH), after 2 attempts"}}));
    EXPECT_EQ(json::parse(lines[2]),
              (json{{"eid", 8}, {"status", 0}, {"response", "7f0102"}}));
    const json timing = json::parse(lines[3]);
    // The round counts the EIDs asked, including the one that failed.
    EXPECT_EQ(timing["eids"], 3);
    EXPECT_TRUE(timing["roundUs"].is_number_unsigned()) << lines[3];

    // Text with --time: the round's wall time last.
    auto timed = send;
    // Positions 7 and 8 of the list are the third "--eid" and its "20", so this line depends on
    // the order in which `send` is written above. Without the unknown EID the run exits with 0.
    timed.erase(timed.begin() + 7, timed.begin() + 9); // without EID 20
    timed.insert(timed.end() - 1, "--time");
    run = tool(timed);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const auto textLines = linesOf(run.out);
    // Two lines for each of the two answers and one for the round make five.
    ASSERT_EQ(textLines.size(), 5u) << run.out;
    EXPECT_TRUE(std::regex_match(
        textLines[4], std::regex("round of 2: [0-9]+\\.[0-9]{3} ms")))
        << textLines[4];
}

// EID 8 is on the bus with an answer ready, but nothing may be sent to it because registration for
// vendor 2000 finds no controller. With --json the reason moves into the document, which has no
// "status" since no send took place.
TEST_F(SendTest, SendsNothingWhenRegistrationFindsNoController)
{
    Simulator sim(standardBoard().fixture);
    const std::string why = "no controllers of vendor 0x2000 found; not sent";

    ProgramRun run = tool(
        {"send", "--vendor", "2000", "--eid", "8", "--bus", "@bus", "7e1000"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "[mpci_register] No ctrl found!\n");
    EXPECT_EQ(run.err, "mpcitool: " + why + "\n");

    run = tool({"send", "--vendor", "2000", "--eid", "8", "--bus", "@bus",
                "--json", "7e1000"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(json::parse(run.out),
              json({{"eid", 8}, {"request", "7e1000"}, {"error", why}}));

    // Checked once after both runs, so neither form of output may have sent anything.
    EXPECT_THAT(sendCalls(sim), IsEmpty());
}

TEST_F(SendTest, SendsToAnEndpointDiscoveryDidNotReport)
{
    Board board = standardBoard();
    // EID 20 gets an answer in the daemon but no endpoint object, so discovery cannot report it.
    // Registration still succeeds through the other controllers of the vendor, which is what
    // separates this case from the refusal in the test before: the tool warns and sends.
    board.mctpEndpoint(20, {{"default", {{"respond", "01"}}}});
    Simulator sim(board.fixture);
    const ProgramRun run = tool(
        {"send", "--vendor", "1000", "--eid", "20", "--bus", "@bus", "7e"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "EID 20 answered 1 byte\n01\n");
    EXPECT_THAT(linesOf(run.err),
                ElementsAre(unsupportedLine,
                            "mpcitool: EID 20 is not among the controllers "
                            "found; sending anyway"));
    const auto sends = sendCalls(sim);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0]["args"][0], 20);
}

TEST_F(SendTest, TakesTheLargestPayload)
{
    Simulator sim(standardBoard().fixture);
    std::string payload;
    // Two digits are written per byte from the low eight bits of i, so the bytes count from 00 to
    // ff and start again; i = 0x1a3 gives "a3". The result is one argument of 131070 characters,
    // which with its terminator stays just below the 131072 bytes Linux allows for a single
    // argument with 4 KiB pages.
    for (unsigned i = 0; i < 65535; ++i)
    {
        static constexpr char digits[] = "0123456789abcdef";
        payload += digits[(i >> 4) & 0xf];
        payload += digits[i & 0xf];
    }
    const ProgramRun run = tool({"send", "--vendor", "1000", "--eid", "9",
                                 "--bus", "@bus", "--json", payload});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const json document = json::parse(run.out);
    // EID 9 echoes, so a full-size payload is checked in both directions, and the default capacity
    // must hold it. The "" default turns a missing key into a failed comparison instead of an
    // exception.
    EXPECT_EQ(document.value("response", ""), payload);
    EXPECT_EQ(document.value("request", ""), payload);
}

TEST_F(ArgumentErrorTest, ExitTwoWithOneLineAndSendNothing)
{
    Simulator sim(standardBoard().fixture);
    struct Case
    {
        std::vector<std::string> args;
        std::string message; // part of the one line on stderr
    };
    // Two of these make 65536 bytes, one more than allowed. They are passed as separate arguments
    // because a single one of that length would exceed the system's limit for one argument.
    const std::string halfOver(65536, '7'); // 32768 bytes
    const std::vector<std::string> send = {"send", "--vendor", "1000", "--bus",
                                           "@bus"};
    // Puts the case's own arguments after a vendor and bus that are valid, so the one thing wrong
    // is what the case adds.
    const auto sendWith = [&](std::vector<std::string> more) {
        std::vector<std::string> args = send;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    // Several cases sit just past a limit: EID 256, 256 attempts, a wait of 65536, vendor 10000
    // with five digits. Others fix the notation: an EID is decimal, so "0x08" is refused although
    // a vendor or a payload byte may have the prefix. Where the message names a range, that range
    // is part of the expectation.
    const std::vector<Case> cases = {
        {{},
         "a command is required: discover, send, watch, catalogue, capture or "
         "listen"},
        {{"frob", "--vendor", "1000"}, "unknown command \"frob\""},
        {{"--vendor", "1000"}, "a command is required"},
        {{"discover", "--bus", "@bus"}, "--vendor is required"},
        {{"discover", "--vendor", "zz", "--bus", "@bus"}, "--vendor \"zz\""},
        {{"discover", "--vendor", "10000", "--bus", "@bus"},
         "--vendor \"10000\""},
        {{"discover", "--vendor", "", "--bus", "@bus"}, "--vendor \"\""},
        {{"discover", "--vendor", "1000", "--bus", ""},
         "--bus needs an address"},
        {{"discover", "--vendor", "1000", "--bus", "@bus", "extra"}, "extra"},
        {{"discover", "--vendor", "1000", "--bus", "@bus", "--eid", "8"},
         "--eid"},
        {{"discover", "--vendor", "1000", "--bus"}, "--bus"},
        {{"send", "--eid", "8", "--bus", "@bus", "7e"}, "--vendor is required"},
        {sendWith({"7e"}), "--eid is required"},
        {sendWith({"--eid", "256", "7e"}), "--eid \"256\""},
        {sendWith({"--eid", "-1", "7e"}), "--eid \"-1\""},
        {sendWith({"--eid", "abc", "7e"}), "--eid \"abc\""},
        {sendWith({"--eid", "0x08", "7e"}), "--eid \"0x08\""},
        {sendWith({"--eid", "8"}), "BYTES is required"},
        {sendWith({"--eid", "8", "7e", "7g"}), "payload byte \"7g\""},
        {sendWith({"--eid", "8", "7e1"}), "payload byte \"7e1\""},
        {sendWith({"--eid", "8", "0x100"}), "payload byte \"0x100\""},
        {sendWith({"--eid", "8", halfOver, halfOver}),
         "the payload is over 65535 bytes"},
        {sendWith({"--eid", "8", "--attempts", "0", "7e"}),
         "--attempts \"0\": not a number from 1 to 255"},
        {sendWith({"--eid", "8", "--attempts", "256", "7e"}),
         "--attempts \"256\""},
        {sendWith({"--eid", "8", "--capacity", "65536", "7e"}),
         "--capacity \"65536\": not a number from 0 to 65535"},
        {sendWith({"--eid", "8", "--capacity", "big", "7e"}),
         "--capacity \"big\""},
        {sendWith({"--eid", "8", "--wait", "0", "7e"}),
         "--wait \"0\": not a number from 1 to 65535"},
        {sendWith({"--eid", "8", "--wait", "65536", "7e"}), "--wait \"65536\""},
        {sendWith({"--eid", "8", "--retry-delay", "65536", "7e"}),
         "--retry-delay \"65536\": not a number from 0 to 65535"},
        {{"catalogue", "--vendor", "1000"}, "--vendor"},
        {{"catalogue", "--json", "extra"}, "extra"},
    };
    for (const Case& c : cases)
    {
        // The trace is cut to 200 characters because the payload cases hold arguments of 65536
        // characters each.
        SCOPED_TRACE(::testing::PrintToString(c.args).substr(0, 200));
        for (const bool json : {false, true})
        {
            std::vector<std::string> args = c.args;
            // The flag goes right behind the first argument. An empty list has no such place and a
            // list that already has the flag needs no second one, so those cases run twice
            // unchanged.
            if (json && !args.empty() &&
                std::find(args.begin(), args.end(), "--json") == args.end())
            {
                args.insert(args.begin() + 1, "--json");
            }
            const ProgramRun run = tool(args);
            EXPECT_EQ(run.exitCode, 2);
            // Standard output stays empty with --json too: an argument error gives no JSON
            // document, just the one line on standard error.
            EXPECT_EQ(run.out, "");
            const auto lines = linesOf(run.err);
            ASSERT_EQ(lines.size(), 1u) << run.err;
            EXPECT_THAT(lines[0], ::testing::StartsWith("mpcitool: "));
            EXPECT_THAT(lines[0], HasSubstr(c.message));
        }
    }
    // No call of any kind may be logged, not merely no send, so the arguments must be checked
    // before the tool talks to the daemon.
    EXPECT_THAT(sim.calls(), IsEmpty());
}

TEST_F(HelpAndCatalogueTest, EveryCommandHasHelp)
{
    struct Case
    {
        std::vector<std::string> args;
        std::vector<std::string> mentions;
    };
    // No simulator is created, and the commands are given without the options they otherwise
    // require, so help has to win over the check for a missing --vendor. Only key words are looked
    // for, which leaves the wording of the texts free.
    const std::vector<Case> cases = {
        {{"--help"},
         {"Usage: mpcitool", "discover", "send", "catalogue", "Exit status"}},
        {{"-h"}, {"Usage: mpcitool"}},
        {{"discover", "--help"},
         {"Usage: mpcitool discover", "--vendor", "--bus", "--json"}},
        {{"send", "--help"},
         {"Usage: mpcitool send", "--vendor", "--bus", "--eid", "--attempts",
          "--capacity", "--time", "--json", "BYTES"}},
        {{"catalogue", "--help"}, {"Usage: mpcitool catalogue", "--json"}},
        {{"listen", "--help"},
         {"Usage: mpcitool listen", "--vendor", "--bus", "--json", "--answer",
          "Exit status"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const ProgramRun run = tool(c.args);
        EXPECT_EQ(run.exitCode, 0);
        // Help that was asked for is a result, so it belongs on standard output with exit code 0.
        EXPECT_EQ(run.err, "");
        for (const std::string& mention : c.mentions)
        {
            EXPECT_THAT(run.out, HasSubstr(mention));
        }
    }
}

TEST_F(HelpAndCatalogueTest, CatalogueListsTheSupportedModels)
{
    // No bus is needed: hideTestBus() left none to reach.
    ProgramRun run = tool({"catalogue"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // The table is compared in full and is sorted by device ID. A model added to the catalogue
    // needs a row here and an entry in the JSON list below.
    EXPECT_EQ(run.out, "DEVICE  MODEL\n"
                       "0x0017  RXC540\n"
                       "0x005d  RXC210\n"
                       "0x00e6  RXC320A\n"
                       "0x10e2  RXC430\n"
                       "0x10e6  RXC320B\n");
    EXPECT_EQ(run.err, "");

    run = tool({"catalogue", "--json"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // The order of the array counts in this comparison, so the JSON output must keep the same
    // sorting as the table; the order of keys inside an object does not matter.
    EXPECT_EQ(json::parse(run.out), json::parse(R"json([
        {"deviceId": "0x0017", "model": "RXC540"},
        {"deviceId": "0x005d", "model": "RXC210"},
        {"deviceId": "0x00e6", "model": "RXC320A"},
        {"deviceId": "0x10e2", "model": "RXC430"},
        {"deviceId": "0x10e6", "model": "RXC320B"}])json"));
}

} // namespace
} // namespace mpci::test
