// SPDX-License-Identifier: Apache-2.0
// The example boards under examples/ load into mpci-sim and show what they
// say they show, and the example consumer works against one of them.
#include "bus_environment.hpp"
#include "simulator.hpp"
#include "tool_run.hpp"

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef MPCI_EXAMPLES_DIR
#error "MPCI_EXAMPLES_DIR must name the examples directory"
#endif
#ifndef MPCI_EXAMPLE_CONSUMER
#error "MPCI_EXAMPLE_CONSUMER must name the built example consumer"
#endif
#ifndef MPCI_EXAMPLE_ASYNC_CONSUMER
#error "MPCI_EXAMPLE_ASYNC_CONSUMER must name the built event-loop consumer"
#endif

namespace mpci::test
{
namespace
{

using nlohmann::json;
using ::testing::IsEmpty;

const std::filesystem::path examples = MPCI_EXAMPLES_DIR;

// The board as mpci-sim reads it: comments allowed.
json loadBoard(const std::string& name)
{
    std::ifstream in(examples / name);
    // This cannot be an ASSERT, which needs a function returning void. After a failed open the
    // parse below throws on the empty input, which ends the test.
    EXPECT_TRUE(in) << "cannot read " << (examples / name);
    // The arguments after the stream are no parser callback, exceptions on bad JSON, and comments
    // ignored.
    return json::parse(in, nullptr, true, true);
}

// One entry of the expected discovery output. The device ID is kept as text because the JSON
// output carries it as a "0x" string with four digits.
struct Controller
{
    int eid;
    std::string deviceId;
    std::string model;
};

struct Example
{
    std::string file;
    // In the order discovery lists them, since the position becomes the expected index. An empty
    // list also means that discovery must exit with 1.
    std::vector<Controller> vendor1000;
};

// Controllers stand in ascending EID order, which is not the mapper's text order: for
// five_controllers.json that would be 10, 11, 12, 8, 9, yet the output must begin with EID 8 at
// index 0.
const std::vector<Example> exampleBoards = {
    {"two_controllers.json",
     {{8, "0x10e2", "RXC430"}, {9, "0x00e6", "RXC320A"}}},
    {"five_controllers.json",
     {{8, "0x0017", "RXC540"},
      {9, "0x005d", "RXC210"},
      {10, "0x00e6", "RXC320A"},
      {11, "0x10e2", "RXC430"},
      {12, "0x10e6", "RXC320B"}}},
    {"flaky_daemon.json", {{8, "0x10e2", "RXC430"}, {9, "0x00e6", "RXC320A"}}},
    // As loaded, before its timeline runs.
    {"host_reset.json", {{8, "0x10e2", "RXC430"}, {9, "0x00e6", "RXC320A"}}},
    {"no_mctp_daemon.json", {}},
};

// What discovery prints for the endpoint without vendor-defined messages.
const std::string nvmeDriveLine =
    "Failed to get property from /xyz/openbmc_project/mctp/device/11: "
    "sd_bus_call: org.freedesktop.DBus.Error.UnknownProperty: Unknown "
    "interface xyz.openbmc_project.MCTP.PCIVendorDefined or property "
    "VendorID.\n";

ProgramRun discover(const std::string& vendor)
{
    return runTool(
        {"discover", "--vendor", vendor, "--bus", busAddress(), "--json"});
}

// A board added to the directory without an entry above fails here, so it cannot go untested. The
// reverse, an entry whose file is gone, fails in loadBoard() when the discovery test reaches it.
// Subdirectories are not searched.
TEST(ExampleBoardTest, EveryBoardIsChecked)
{
    std::set<std::string> checked;
    for (const Example& example : exampleBoards)
    {
        checked.insert(example.file);
    }
    for (const auto& entry : std::filesystem::directory_iterator(examples))
    {
        if (entry.path().extension() == ".json")
        {
            EXPECT_TRUE(checked.contains(entry.path().filename().string()))
                << entry.path() << " has no entry in exampleBoards";
        }
    }
}

TEST(ExampleBoardTest, DiscoveryFindsTheControllersEachBoardDescribes)
{
    for (const Example& example : exampleBoards)
    {
        SCOPED_TRACE(example.file);
        // Scoped to one iteration, so each board's simulator is destroyed before the next board is
        // loaded.
        Simulator sim(loadBoard(example.file));
        const ProgramRun run = discover("1000");
        EXPECT_EQ(run.exitCode, example.vendor1000.empty() ? 1 : 0) << run.err;
        // It has to be an explicit array: a default json is null and would not equal the []
        // printed for a board without controllers.
        json expected = json::array();
        for (std::size_t i = 0; i < example.vendor1000.size(); ++i)
        {
            const Controller& c = example.vendor1000[i];
            expected.push_back({{"index", i},
                                {"eid", c.eid},
                                {"deviceId", c.deviceId},
                                {"model", c.model},
                                {"vendorId", "0x1000"}});
        }
        // Whole documents are compared, so an extra key, an extra controller or a different order
        // fails as well.
        EXPECT_EQ(json::parse(run.out), expected);
    }
}

// EIDs 8 and 9 belong to vendor 0x1000 and EID 11 is the drive without a VendorID, which leaves
// EID 10 as the 8086 device with the unsupported ID.
TEST(ExampleBoardTest, TwoControllersBoardHasAnUnsupportedDeviceAndADrive)
{
    Simulator sim(loadBoard("two_controllers.json"));
    const ProgramRun run = discover("8086");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(json::parse(run.out), json::array());
    // The drive's line comes first although the mapper lists EID 10 before 11: the vendor reads
    // are finished before the device ID is judged.
    EXPECT_THAT(run.err, ::testing::StartsWith(
                             nvmeDriveLine + "DeviceId[b60] is not support."));
    // The mapper lists the endpoints sorted as text: 10, 11, 8, 9.
    std::vector<std::string> endpointReads;
    for (const json& call : sim.calls())
    {
        // The member is tested first so that args[1], the property name of a Get, is not looked up
        // on calls with fewer arguments; on a const json an index past the end is undefined.
        if (call["member"] == "Get" && call["args"][1] == "VendorID")
        {
            endpointReads.push_back(call["path"]);
        }
    }
    const std::string device = "/xyz/openbmc_project/mctp/device/";
    // The exact list shows one VendorID read for each endpoint, and that the failed read on 11
    // does not keep 8 and 9 from being read.
    EXPECT_EQ(endpointReads,
              (std::vector<std::string>{device + "10", device + "11",
                                        device + "8", device + "9"}));
}

// A failed lookup must still leave a valid empty array on stdout, so that a reader of --json can
// parse it; the reason goes to stderr only.
TEST(ExampleBoardTest,
     WithoutTheMctpDaemonDiscoverySaysTheMapperKnowsNoEndpoint)
{
    Simulator sim(loadBoard("no_mctp_daemon.json"));
    const ProgramRun run = discover("1000");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(json::parse(run.out), json::array());
    EXPECT_THAT(run.err,
                ::testing::StartsWith(
                    "Error getting managed objects: sd_bus_call: "
                    "xyz.openbmc_project.Common.Error.ResourceNotFound: The "
                    "resource is not found.\n"));
}

// One simulator serves all three runs, because the alternation counts calls across program runs. A
// new simulator or an additional request in between would shift which run fails.
TEST(ExampleBoardTest, FlakyDaemonFailsEveryOtherRequest)
{
    Simulator sim(loadBoard("flaky_daemon.json"));
    // The number of attempts is the only thing that varies, so the runs differ just in how many
    // calls they may use up.
    const auto send = [](const char* attempts) {
        return runTool({"send", "--vendor", "1000", "--eid", "8", "--bus",
                        busAddress(), "--attempts", attempts, "7e1000"});
    };
    // Calls 1 and 3 fail, 2 and 4 answer.
    const ProgramRun first = send("1");
    EXPECT_EQ(first.exitCode, 1);
    EXPECT_EQ(first.out, "");

    const ProgramRun second = send("1");
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(second.out, "EID 8 answered 6 bytes\n7e 10 00 01 02 03\n");

    // Two attempts take calls 3 and 4: the first fails, the second answers, and the run as a whole
    // succeeds with the same output as a first-time answer.
    const ProgramRun retried = send("2");
    EXPECT_EQ(retried.exitCode, 0) << retried.err;
    EXPECT_EQ(retried.out, "EID 8 answered 6 bytes\n7e 10 00 01 02 03\n");
}

TEST(ExampleConsumerTest, FindsAndTalksToTheControllersOfTheExampleBoard)
{
    Simulator sim(loadBoard("two_controllers.json"));
    // The consumer has no --bus: it reaches the test bus through the
    // environment the test program set for sd-bus.
    ProgramRun run = runProgram(MPCI_EXAMPLE_CONSUMER, {});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // Each controller's callback line must come before its result line, and EID 8 must be finished
    // before EID 9 is asked.
    EXPECT_EQ(run.out,
              "2 controller(s) of vendor 0x1000:\n"
              "  [0] EID 8, device ID 0x10e2\n"
              "  [1] EID 9, device ID 0x00e6\n"
              "  callback: 6 bytes from EID 8\n"
              "EID 8 answered 6 bytes: 7e 10 00 01 02 03\n"
              "  callback: 6 bytes from EID 9\n"
              "EID 9 answered 6 bytes: 7e 10 00 04 05 06\n");
    std::vector<json> payloads;
    for (const json& call : sim.calls())
    {
        if (call["member"] == "SendReceiveMctpMessagePayload")
        {
            payloads.push_back(call["args"]);
        }
    }
    // The arguments are EID, payload and timeout; 126, 16, 0 are the bytes 7e 10 00 in decimal.
    // One entry for each controller also shows that nothing was sent twice.
    EXPECT_EQ(payloads,
              (std::vector<json>{json::parse("[8, [126, 16, 0], 5000]"),
                                 json::parse("[9, [126, 16, 0], 5000]")}));

    // Without this the two payload calls of the first run would still be recorded and fail the
    // loop at the end of the test.
    sim.clearCalls();
    run = runProgram(MPCI_EXAMPLE_CONSUMER, {"8086"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "[mpci_register] No ctrl found!\n");
    EXPECT_EQ(run.err, nvmeDriveLine + "DeviceId[b60] is not support.\n"
                                       "no controllers of vendor 0x8086\n");
    // The 8086 device is found but not supported, so nothing may be sent to it.
    for (const json& call : sim.calls())
    {
        EXPECT_NE(call["member"], "SendReceiveMctpMessagePayload");
    }
}

TEST(ExampleConsumerTest, TheEventLoopConsumerPollsEveryControllerAtOnce)
{
    // The later a controller is asked, the sooner it answers (EID 8 after
    // 700 ms, EID 12 after 300 ms): polled one after another they would
    // answer in the order asked, polled at once in the reverse order.
    json board = loadBoard("five_controllers.json");
    for (int eid = 8; eid <= 12; ++eid)
    {
        // Endpoints are keyed by the EID as text, and the non-const [] creates a missing key on
        // the way. EID 10, for example, gets 300 + 2 * 100 = 500 ms, so neighbouring answers lie
        // 100 ms apart, which keeps their order stable.
        board["mctp"]["endpoints"][std::to_string(eid)]["default"]["delayMs"] =
            300 + (12 - eid) * 100;
    }
    // The delays have to be in the board before this point, since the simulator is built from it.
    Simulator sim(board);
    ProgramRun run = runProgram(MPCI_EXAMPLE_ASYNC_CONSUMER, {});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out,
              "5 controller(s) of vendor 0x1000\n"
              "EID 12 answered 4 bytes: 7e 10 00 05\n"
              "EID 11 answered 4 bytes: 7e 10 00 04\n"
              "EID 10 answered 4 bytes: 7e 10 00 03\n"
              "EID 9 answered 4 bytes: 7e 10 00 02\n"
              "EID 8 answered 4 bytes: 7e 10 00 01\n"
              "5 answered, 0 failed\n");
    EXPECT_EQ(run.err, "");
    // Every request went out before the first answer came back.
    std::vector<int> eids;
    for (const json& call : sim.calls())
    {
        if (call["member"] == "SendReceiveMctpMessagePayload")
        {
            eids.push_back(call["args"][0]);
        }
    }
    // Requests go out in ascending EID order while the answers above are printed from 12 down to
    // 8; the two orders together show that the polls overlap.
    EXPECT_EQ(eids, (std::vector<int>{8, 9, 10, 11, 12}));

    // This run reuses the simulator without clearing its calls, because the recorded calls are not
    // looked at again.
    run = runProgram(MPCI_EXAMPLE_ASYNC_CONSUMER, {"8086"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "no controllers of vendor 0x8086\n");
}

} // namespace
} // namespace mpci::test
