// SPDX-License-Identifier: Apache-2.0
// busctl, a real D-Bus client, drives mpci-sim's control interface as a
// person at a shell would: each change shows in what busctl reads next.
#include "busctl.hpp"
#include "simulator.hpp"

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef MPCI_SOURCE_ROOT
#error "MPCI_SOURCE_ROOT must name the source tree"
#endif

namespace mpci::test
{
namespace
{

using nlohmann::json;
using ::testing::ContainsRegex;
using ::testing::StartsWith;

constexpr const char* mctp = "xyz.openbmc_project.MCTP_PCIe";
constexpr const char* pciDevice =
    "xyz.openbmc_project.Inventory.Decorator.PCIDevice";
constexpr const char* endpointInterface = "xyz.openbmc_project.MCTP.Endpoint";

// Each argument travels as text, and busctl encodes it according to the signature, so the two must
// agree in number and order: "su" with {mctp, "0"} sends a string and then a 32-bit unsigned
// integer. The result comes back unchecked, which lets callers test refused calls too.
ProgramRun control(const std::string& member, const std::string& signature,
                   const std::vector<std::string>& args)
{
    std::vector<std::string> call = {"call",          "org.mpci.Sim",
                                     "/org/mpci/Sim", "org.mpci.Sim.Control",
                                     member,          signature};
    call.insert(call.end(), args.begin(), args.end());
    return busctl(call);
}

// The EID becomes the last element of the object path, so 12 reads from
// /xyz/openbmc_project/mctp/device/12. An endpoint that is not served shows as a nonzero exit
// code.
ProgramRun endpointProperty(int eid, const char* interface,
                            const char* property)
{
    return busctl({"get-property", mctp,
                   "/xyz/openbmc_project/mctp/device/" + std::to_string(eid),
                   interface, property});
}

json hostReset()
{
    // The path starts at the source root, so the test does not depend on its working directory.
    std::ifstream in(
        std::string(MPCI_SOURCE_ROOT) + "/examples/host_reset.json");
    // The last two arguments make bad JSON throw and let the example contain comments. A file that
    // cannot be opened also ends in a parse exception, since the input is then empty.
    return json::parse(in, nullptr, true, true);
}

// One simulator serves the whole test, so state carries from each part to the next: introspection,
// the table of changes, a refused call, then the timeline. Reordering the parts changes what the
// later reads find.
TEST(SimBusctlTest, BusctlDrivesTheControlInterface)
{
    Simulator sim(hostReset());

    const ProgramRun introspect =
        busctl({"introspect", "org.mpci.Sim", "/org/mpci/Sim",
                "org.mpci.Sim.Control"});
    EXPECT_EQ(introspect.exitCode, 0) << introspect.err;
    // The patterns allow any run of spaces because busctl pads its columns. The final "-" is the
    // empty result column.
    for (const char* method :
         {R"(\.AddObject +method +s +- )", R"(\.RemoveObject +method +so +- )",
          R"(\.SetProperty +method +sosss +- )",
          R"(\.LeaveBus +method +su +- )", R"(\.JoinBus +method +s +- )",
          R"(\.StartTimeline +method +s +- )",
          R"(\.TimelineFinished +signal +s +- )"})
    {
        EXPECT_THAT(introspect.out, ContainsRegex(method));
    }

    const std::string device30 = "/xyz/openbmc_project/mctp/device/30";
    const std::string device8 = "/xyz/openbmc_project/mctp/device/8";
    const std::string endpoint30 =
        R"({"service": "xyz.openbmc_project.MCTP_PCIe",
        "path": "/xyz/openbmc_project/mctp/device/30",
        "interfaces": {"xyz.openbmc_project.MCTP.Endpoint": {
          "EID": {"type": "y", "value": 30}}}})";
    struct Step
    {
        // Worded as the failure, because the trace is printed only when a check in that step
        // fails.
        const char* fault;
        std::string member;
        std::string signature;
        std::vector<std::string> args;
        // What busctl get-property of the service reads next.
        std::vector<std::string> read;
        int readExit;
        std::string readOut;
    };
    // Order matters: EID 30 must be added before it is set to 31 and removed, and the daemon must
    // leave before it can rejoin. The last read expects bus 23 again, so the daemon's objects must
    // return with it.
    const std::vector<Step> steps = {
        {"an object added with busctl not served",
         "AddObject",
         "s",
         {endpoint30},
         {device30, endpointInterface, "EID"},
         0,
         "y 30\n"},
        {"a property set with busctl not served",
         "SetProperty",
         "sosss",
         {mctp, device30, endpointInterface, "EID",
          R"({"type": "y", "value": 31})"},
         {device30, endpointInterface, "EID"},
         0,
         "y 31\n"},
        {"an object removed with busctl still served",
         "RemoveObject",
         "so",
         {mctp, device30},
         {device30, endpointInterface, "EID"},
         1,
         ""},
        {"the daemon sent away with busctl still on the bus",
         "LeaveBus",
         "su",
         {mctp, "0"},
         {device8, pciDevice, "Bus"},
         1,
         ""},
        {"the daemon not back with busctl",
         "JoinBus",
         "s",
         {mctp},
         {device8, pciDevice, "Bus"},
         0,
         "y 23\n"},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.fault);
        const ProgramRun call = control(step.member, step.signature, step.args);
        EXPECT_EQ(call.exitCode, 0) << call.err;
        // The control methods return nothing, so busctl prints nothing on success.
        EXPECT_EQ(call.out, "");
        std::vector<std::string> get = {"get-property", mctp};
        get.insert(get.end(), step.read.begin(), step.read.end());
        const ProgramRun read = busctl(get);
        EXPECT_EQ(read.exitCode, step.readExit) << read.err;
        EXPECT_EQ(read.out, step.readOut);
    }

    // A lone brace is incomplete JSON. Only the start of the message is compared, since the rest
    // is the detail of the error.
    const ProgramRun refused = control("AddObject", "s", {"{"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_THAT(refused.err, StartsWith("Call failed: not JSON: "));

    // The host reset: the RXC430 of EID 8 comes back as EID 9.
    const ProgramRun start = control("StartTimeline", "s", {"host_reset"});
    EXPECT_EQ(start.exitCode, 0) << start.err;
    // The steady clock keeps the limit at 30 seconds even if the system time is changed.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    ProgramRun moved;
    // StartTimeline can return before the endpoints have moved, so the test polls until EID 12 is
    // readable. On a timeout, moved keeps the last failed read and its error text is shown below.
    while (std::chrono::steady_clock::now() < deadline)
    {
        moved = endpointProperty(12, endpointInterface, "EID");
        if (moved.exitCode == 0)
        {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(moved.out, "y 12\n") << moved.err;
    // These two are read once, without polling, so they rely on EIDs 9 and 11 having settled by
    // the time EID 12 is served.
    EXPECT_EQ(endpointProperty(9, pciDevice, "Bus").out, "y 23\n");
    EXPECT_EQ(endpointProperty(11, pciDevice, "Bus").exitCode, 1);
}

} // namespace
} // namespace mpci::test
