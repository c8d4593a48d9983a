// SPDX-License-Identifier: Apache-2.0
// mpcitool watch and the poll-loop example consumer follow the example
// board through a host reset, as a BMC shell user or a consumer would see
// it: the table first, then the one report of the moved controllers.
#include "bus_client.hpp"
#include "bus_environment.hpp"
#include "running_program.hpp"
#include "simulator.hpp"
#include "tool_run.hpp"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef MPCI_EXAMPLES_DIR
#error "MPCI_EXAMPLES_DIR must name the examples directory"
#endif
#ifndef MPCI_EXAMPLE_WATCH_CONSUMER
#error "MPCI_EXAMPLE_WATCH_CONSUMER must name the built poll-loop consumer"
#endif

namespace mpci::test
{
namespace
{

using nlohmann::json;
using namespace std::chrono_literals;

json hostResetBoard()
{
    std::ifstream in(
        std::filesystem::path(MPCI_EXAMPLES_DIR) / "host_reset.json");
    return json::parse(in, nullptr, true, true);
}

// A call of mpci-sim's control interface with one string argument.
void controlCall(const std::string& member, const std::string& argument)
{
    sd_bus* raw = nullptr;
    ASSERT_GE(connectTo(busAddress(), &raw), 0);
    std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> client(
        raw, sd_bus_flush_close_unref);
    sd_bus_error error{};
    const int r = sd_bus_call_method(
        client.get(), "org.mpci.Sim", "/org/mpci/Sim", "org.mpci.Sim.Control",
        member.c_str(), &error, nullptr, "s", argument.c_str());
    EXPECT_GE(r, 0) << (error.message != nullptr ? error.message : "");
    sd_bus_error_free(&error);
}

TEST(WatchCommandTest, PrintsTheTableThenTheHostResetAsMovedControllers)
{
    Simulator sim(hostResetBoard());
    // The reset's two steps lie 400 ms apart: a longer settle time makes
    // them one report.
    Running watch(toolPath(), {"watch", "--vendor", "1000", "--bus",
                               busAddress(), "--settle", "1000", "--json"});

    const auto table = watch.line();
    ASSERT_TRUE(table);
    EXPECT_EQ(json::parse(*table), json::parse(R"({"controllers": [
                {"index": 0, "eid": 8, "deviceId": "0x10e2",
                 "model": "RXC430", "vendorId": "0x1000"},
                {"index": 1, "eid": 9, "deviceId": "0x00e6",
                 "model": "RXC320A", "vendorId": "0x1000"}]})"));

    controlCall("StartTimeline", "host_reset");
    std::vector<json> changes;
    for (int i = 0; i < 2; ++i)
    {
        const auto line = watch.line();
        ASSERT_TRUE(line) << "change " << i << " never came";
        json change = json::parse(*line);
        EXPECT_THAT(change["time"].get<std::string>(),
                    ::testing::MatchesRegex(
                        "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{3}Z"));
        change.erase("time");
        changes.push_back(change);
    }
    EXPECT_EQ(changes[0], json::parse(R"({"change": "moved", "eid": 9,
        "previousEid": 8, "location": "17:00.0", "bus": 23, "device": 0,
        "function": 0, "deviceId": "0x10e2", "model": "RXC430"})"));
    EXPECT_EQ(changes[1], json::parse(R"({"change": "moved", "eid": 12,
        "previousEid": 9, "location": "65:02.0", "bus": 101, "device": 2,
        "function": 0, "deviceId": "0x00e6", "model": "RXC320A"})"));

    EXPECT_EQ(watch.stop(SIGINT), 0);
}

TEST(WatchCommandTest, AHostThatIsOffIsWatchedUntilItsControllerAppears)
{
    // Nothing on the board yet, as while the host is off: an empty table
    // is no failure for a watch, which reports the controller once the
    // daemon and the SMBIOS service publish it, and runs on until SIGTERM.
    json board = hostResetBoard();
    std::vector<json> appearing;
    for (const json& object : board["objects"])
    {
        const json& interfaces = object["interfaces"];
        const auto additional = interfaces.find(
            "xyz.openbmc_project.Inventory.Item.AdditionalInformation");
        if (object["path"] == "/xyz/openbmc_project/mctp/device/8" ||
            (additional != interfaces.end() &&
             (*additional)["DeviceId"]["value"] == "0x10e2"))
        {
            appearing.push_back(object);
        }
    }
    ASSERT_EQ(appearing.size(), 2U);
    board["objects"] = json::array();
    Simulator sim(board);

    Running watch(toolPath(), {"watch", "--vendor", "1000", "--bus",
                               busAddress(), "--settle", "200"});
    // The library's own line for a registration that found nothing.
    EXPECT_EQ(watch.line(), "[mpci_register] No ctrl found!");
    EXPECT_EQ(watch.line(), "INDEX  EID  DEVICE  MODEL  VENDOR");
    for (const json& object : appearing)
    {
        controlCall("AddObject", object.dump());
    }
    const auto added = watch.line();
    ASSERT_TRUE(added);
    EXPECT_THAT(*added, ::testing::MatchesRegex(
                            "[0-9T:.-]+Z added EID 8 at 17:00.0, device "
                            "0x10e2 \\(RXC430\\)"));
    EXPECT_EQ(watch.stop(SIGTERM), 0);
}

TEST(WatchCommandTest, RefusesBadArgumentsBeforeTouchingTheBus)
{
    const struct
    {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"watch", "--vendor", "1000", "--settle", "soon"},
         "mpcitool: --settle \"soon\": not a number from 0 to 600000\n"},
        {{"watch", "--vendor", "1000", "--settle", "600001"},
         "mpcitool: --settle \"600001\": not a number from 0 to 600000\n"},
        {{"watch", "--vendor", "xyz"}, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.args.back());
        const ProgramRun run = runTool(c.args);
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_EQ(run.out, "");
        if (!c.error.empty())
        {
            EXPECT_EQ(run.err, c.error);
        }
    }
}

TEST(WatchConsumerTest, SeesTheHostResetAsOneReport)
{
    Simulator sim(hostResetBoard());
    // Vendor 1000, 1000 ms settle, stop after the first report.
    Running consumer(MPCI_EXAMPLE_WATCH_CONSUMER, {"1000", "1000", "1"});
    EXPECT_EQ(consumer.line(), "registered for vendor 0x1000: status 0");
    EXPECT_EQ(consumer.line(), "watching");
    controlCall("StartTimeline", "host_reset");
    EXPECT_EQ(consumer.line(),
              "moved: EID 9 (was 8) at 17:00.0, device 0x10e2");
    EXPECT_EQ(consumer.line(),
              "moved: EID 12 (was 9) at 65:02.0, device 0x00e6");
    EXPECT_EQ(consumer.line(), "2 controller(s) now");
    EXPECT_EQ(consumer.line(), "1 report(s)");
    EXPECT_EQ(consumer.exited(), 0);
}

} // namespace
} // namespace mpci::test
