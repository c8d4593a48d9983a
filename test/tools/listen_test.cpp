// SPDX-License-Identifier: Apache-2.0
// mpcitool listen and the poll-loop example consumer hear the controllers'
// own messages from the simulated daemon and answer their requests, as a
// BMC shell user or a consumer would.
#include "bus_client.hpp"
#include "bus_environment.hpp"
#include "running_program.hpp"
#include "simulator.hpp"
#include "tool_run.hpp"

#include <signal.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef MPCI_EXAMPLE_LISTEN_CONSUMER
#error "MPCI_EXAMPLE_LISTEN_CONSUMER must name the built poll-loop consumer"
#endif

namespace mpci::test
{
namespace
{

using nlohmann::json;
using ::testing::MatchesRegex;

// One controller of vendor 0x1000 at EID 8, whose answers the daemon
// queues; EID 9 is refused while bandwidth is reserved for another.
json board()
{
    // The two objects of an EID share vendor 0x1000, device 0 and bus 16 + eid, so EID 8 is on bus
    // 24 in both and EID 9 on bus 25.
    json objects = json::array();
    for (int eid : {8, 9})
    {
        const std::string path =
            "/xyz/openbmc_project/mctp/device/" + std::to_string(eid);
        objects.push_back(
            {{"service", "xyz.openbmc_project.MCTP_PCIe"},
             {"path", path},
             {"interfaces",
              {{"xyz.openbmc_project.Inventory.Decorator.PCIDevice",
                {{"Bus", {{"type", "y"}, {"value", 16 + eid}}},
                 {"Device", {{"type", "y"}, {"value", 0}}},
                 {"Function", {{"type", "y"}, {"value", 0}}}}},
               {"xyz.openbmc_project.MCTP.PCIVendorDefined",
                {{"VendorID", {{"type", "s"}, {"value", "0x1000"}}}}}}}});
        objects.push_back(
            {{"service", "xyz.openbmc_project.Smbios.MDR_V2"},
             {"path", "/xyz/openbmc_project/inventory/system/board/MainBoard/"
                      "card" +
                          std::to_string(eid)},
             {"interfaces",
              {{"xyz.openbmc_project.Inventory.Item.AdditionalInformation",
                {{"VendorId", {{"type", "s"}, {"value", "0x1000"}}},
                 {"DeviceId", {{"type", "s"}, {"value", "0x10e2"}}},
                 {"PcieBusNum", {{"type", "y"}, {"value", 16 + eid}}},
                 {"PcieDeviceNum", {{"type", "y"}, {"value", 0}}}}}}}});
    }
    // The endpoint entries hold what the daemon returns for an answer, not what the programs
    // print: the -3 set for EID 9 shows up as status 6 in the expected lines of the first test.
    return {{"objects", objects},
            {"mctp",
             {{"endpoints",
               {{"8", {{"answer", {{"status", 0}}}}},
                {"9", {{"answer", {{"status", -3}}}}}}}}}};
}

// The simulated daemon sends a message of EID `eid`.
void endpointMessage(uint8_t eid, uint8_t tag, bool tagOwner,
                     const std::vector<uint8_t>& payload)
{
    // Every call opens its own connection, which the unique_ptr flushes and closes on each way
    // out, including the early return of a failed ASSERT. That return leaves this helper only; the
    // calling test goes on.
    sd_bus* raw = nullptr;
    ASSERT_GE(connectTo(busAddress(), &raw), 0);
    std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> client(
        raw, sd_bus_flush_close_unref);
    sd_bus_message* call = nullptr;
    ASSERT_GE(sd_bus_message_new_method_call(
                  client.get(), &call, "org.mpci.Sim", "/org/mpci/Sim",
                  "org.mpci.Sim.Control", "EndpointMessage"),
              0);
    // The variadic append reads an int for "b", which is why the flag is spelled as 1 or 0.
    sd_bus_message_append(call, "yyb", eid, tag, tagOwner ? 1 : 0);
    // The size is in bytes, which for type 'y' equals the number of elements.
    sd_bus_message_append_array(call, 'y', payload.data(), payload.size());
    sd_bus_message_append(call, "b", 0);
    sd_bus_error error{};
    // The call blocks until the simulator replies, so messages sent by consecutive calls reach it
    // in that order. A timeout of 0 means sd-bus's default. The check that follows is an EXPECT so
    // that the error and the message are still freed after a failure.
    const int r = sd_bus_call(client.get(), call, 0, &error, nullptr);
    EXPECT_GE(r, 0) << (error.message != nullptr ? error.message : "");
    sd_bus_error_free(&error);
    sd_bus_message_unref(call);
}

// The daemon's SendMctpMessagePayload calls in the simulator's log.
std::vector<json> answersLogged(const Simulator& sim)
{
    // Each element is the argument list of one call: EID, tag, tag owner flag, then the payload
    // bytes.
    std::vector<json> answers;
    for (const json& call : sim.calls())
    {
        if (call.at("member") == "SendMctpMessagePayload")
        {
            answers.push_back(call.at("args"));
        }
    }
    return answers;
}

TEST(ListenCommandTest, PrintsEachMessageAndAnswersEachRequest)
{
    // The order matters: the simulator must serve the bus before the tool starts, and the
    // "listening" line must be read before the first message is sent, or nobody would hear it.
    // Clearing the log then drops the calls made during startup.
    Simulator sim(board());
    Running listen(toolPath(),
                   {"listen", "--vendor", "0x1000", "--bus", busAddress(),
                    "--json", "--answer", "7e1000", "01"});
    EXPECT_EQ(listen.line(), R"({"listening":"0x1000"})");
    sim.clearCalls();

    // Bytes 1 and 2 carry the vendor, high byte first: 10 00 is 0x1000 and passes, while 90 05 in
    // the next message does not. The tag owner flag decides the kind: true is a request, false a
    // response.
    endpointMessage(8, 5, true, {0x7e, 0x10, 0x00, 0x42});
    // Another vendor's message is not printed; a response is not answered.
    endpointMessage(8, 1, true, {0x7e, 0x90, 0x05, 0x42});
    endpointMessage(9, 2, false, {0x7e, 0x10, 0x00, 0x43});
    endpointMessage(9, 3, true, {0x7e, 0x10, 0x00, 0x44});
    std::vector<json> lines;
    // Four messages give five lines: two for each of the two requests (the message and its
    // answer), one for the response and none for the other vendor's.
    for (int i = 0; i < 5; ++i)
    {
        const auto line = listen.line();
        ASSERT_TRUE(line) << "line " << i << " never came";
        json parsed = json::parse(*line);
        // The time differs on each run, so its form is checked and the key removed before the
        // exact comparison.
        EXPECT_THAT(
            parsed["time"].get<std::string>(),
            MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{3}Z"));
        parsed.erase("time");
        lines.push_back(parsed);
    }
    // The two --answer pieces are joined into 7e100001. The refused answer to EID 9 is reported
    // with its status and does not spoil the exit code, which is still 0 after SIGTERM.
    EXPECT_EQ(lines, (std::vector<json>{
                         json::parse(R"({"eid": 8, "tag": 5, "kind":
                             "request", "bytes": "7e100042"})"),
                         json::parse(R"({"answered": {"eid": 8, "tag": 5,
                             "bytes": "7e100001", "status": 0}})"),
                         json::parse(R"({"eid": 9, "tag": 2, "kind":
                             "response", "bytes": "7e100043"})"),
                         json::parse(R"({"eid": 9, "tag": 3, "kind":
                             "request", "bytes": "7e100044"})"),
                         json::parse(R"({"answered": {"eid": 9, "tag": 3,
                             "bytes": "7e100001", "status": 6}})"),
                     }));
    // An answer goes back with the request's EID and tag and a false tag owner flag. The refused
    // one is logged too, since it did reach the daemon. The log is complete here because both
    // "answered" lines have been read.
    EXPECT_EQ(
        answersLogged(sim),
        (std::vector<json>{json({8, 5, false, {0x7e, 0x10, 0x00, 0x01}}),
                           json({9, 3, false, {0x7e, 0x10, 0x00, 0x01}})}));
    EXPECT_EQ(listen.stop(SIGTERM), 0);
}

// Without --answer a request is printed and left unanswered, hence the empty list at the end. The
// vendor is given without 0x here and printed with it.
TEST(ListenCommandTest, PrintsTextLinesAndStopsOnSigint)
{
    Simulator sim(board());
    Running listen(toolPath(),
                   {"listen", "--vendor", "1000", "--bus", busAddress()});
    EXPECT_EQ(listen.line(), "listening for vendor 0x1000");
    endpointMessage(8, 7, true, {0x7e, 0x10, 0x00});
    const auto line = listen.line();
    ASSERT_TRUE(line);
    EXPECT_THAT(*line, MatchesRegex("[0-9T:.-]+Z EID 8 tag 7 request 7e1000"));
    EXPECT_EQ(listen.stop(SIGINT), 0);
    EXPECT_TRUE(answersLogged(sim).empty());
}

// The cases are a missing vendor, one that is not hexadecimal and an answer with an odd number of
// digits. No simulator is started, as exit code 2 must come from the arguments alone.
TEST(ListenCommandTest, RefusesBadArgumentsBeforeTouchingTheBus)
{
    const std::vector<std::string> cases[] = {
        {"listen"},
        {"listen", "--vendor", "xyz"},
        {"listen", "--vendor", "1000", "--answer", "7e1"},
    };
    for (const auto& args : cases)
    {
        SCOPED_TRACE(args.back());
        const ProgramRun run = runProgram(toolPath(), args);
        EXPECT_EQ(run.exitCode, 2) << run.err;
    }
}

// The second argument is the number of messages after which the consumer ends by itself, so the
// test waits for its exit instead of sending a signal.
TEST(ListenConsumerTest, AnswersEachRequestOnAPlainPollLoop)
{
    Simulator sim(board());
    Running consumer(MPCI_EXAMPLE_LISTEN_CONSUMER, {"1000", "2"});
    EXPECT_EQ(consumer.line(), "registered for vendor 0x1000: status 0");
    EXPECT_EQ(consumer.line(), "listening");
    sim.clearCalls();
    endpointMessage(8, 4, true, {0x7e, 0x10, 0x00, 0x10});
    // EID 30 is not on the board, yet its message is reported like the others. As a response it
    // gets no answer.
    endpointMessage(30, 0, false, {0x7e, 0x10, 0x00, 0x11});
    EXPECT_EQ(consumer.line(), "request from EID 8 tag 4: 7e 10 00 10");
    EXPECT_EQ(consumer.line(), "answered EID 8 tag 4: status 0");
    EXPECT_EQ(consumer.line(), "response from EID 30 tag 0: 7e 10 00 11");
    EXPECT_EQ(consumer.line(), "2 message(s)");
    EXPECT_EQ(consumer.exited(), 0);
    // Two messages, one answer. Its last byte is the consumer's own 00, not the 10 of the request.
    EXPECT_EQ(
        answersLogged(sim),
        (std::vector<json>{json({8, 4, false, {0x7e, 0x10, 0x00, 0x00}})}));
}

} // namespace
} // namespace mpci::test
