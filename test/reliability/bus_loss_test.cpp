// SPDX-License-Identifier: Apache-2.0
// The bus daemon itself goes away under the library: sends and discovery fail
// with their lines, and a registration on a new bus reconnects.
#include "mpci.h"

#include "board.hpp"
#include "consumer.hpp"
#include "library.hpp"
#include "private_bus.hpp"
#include "simulator.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mpci::test
{
namespace
{

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// A bus, the simulated services on it, and the process's default
// connection pointed at it.
struct Bmc
{
    Bmc() :
        bus(std::make_unique<PrivateBus>()),
        sim(std::in_place, twoControllers().fixture,
            SimOptions{.busAddress = bus->address()})
    {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus->address().c_str(), 1);
    }

    std::unique_ptr<PrivateBus> bus;
    std::optional<Simulator> sim;
};

class BusLossTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        clearCallbacks();
        MCTP_RecvReq = nullptr;
    }

    static void expectWorking()
    {
        clearCallbacks();
        const auto r = registerConsumer();
        ASSERT_EQ(r.result, MPCI_OK) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_THAT(seen.eidTables, ElementsAre(ElementsAre(8, 9)));
        for (const uint8_t eid : {8, 9})
        {
            const auto s = sendTo(eid, {0x7e, eid}, 1);
            EXPECT_EQ(s.result, MPCI_OK) << s.err;
            EXPECT_THAT(s.response(), ElementsAre(0x7e, eid));
        }
        EXPECT_EQ(seen.responses.size(), 2u);
    }
};

TEST_F(BusLossTest, CallsFailCleanlyAndANewRegistrationReconnects)
{
    struct Case
    {
        std::string name;
        int signal;
    };
    const std::vector<Case> cases = {
        {"the bus daemon stops", SIGTERM},
        {"the bus daemon crashes", SIGKILL},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto bmc = std::make_unique<Bmc>();
        expectWorking();

        ::kill(bmc->bus->pid(), c.signal);
        bmc->sim->stop();

        // Every send attempt fails, on the connection the library holds.
        clearCallbacks();
        const auto s = sendTo(8, {0x7e}, 3);
        EXPECT_EQ(s.result, MPCI_SEND_FAILED);
        EXPECT_EQ(s.respLen, 0u);
        EXPECT_EQ(s.out, repeated(failedLine, 3));
        const auto sendLines = linesOf(s.err);
        ASSERT_EQ(sendLines.size(), 3u) << s.err;
        for (const auto& line : sendLines)
        {
            EXPECT_THAT(line, StartsWith("D-Bus method call failed: sd_bus_"));
        }
        EXPECT_TRUE(seen.responses.empty());

        // Discovery on that connection finds nothing, with one line per
        // mapper query.
        OutputCapture capture;
        const uint8_t count = prepareEidList(vendor);
        const auto [out, err] = capture.finish();
        EXPECT_EQ(count, 0);
        EXPECT_THAT(err, MatchesRegex("Error getting managed objects: [^\n]+\n"
                                      "Error getting managed objects: "
                                      "[^\n]+\n"));

        // A registration while no bus is there: nothing found, no crash.
        clearCallbacks();
        MCTP_RecvReq = nullptr;
        const auto r = registerConsumer();
        EXPECT_EQ(r.result, MPCI_NO_CTRL);
        EXPECT_EQ(r.out, noCtrlLine);
        EXPECT_THAT(r.err,
                    MatchesRegex("Error getting managed objects: [^\n]+\n"
                                 "Error getting managed objects: "
                                 "[^\n]+\n"));
        EXPECT_TRUE(seen.eidTables.empty());
        EXPECT_EQ(MCTP_RecvReq, nullptr);
        const auto unconnected = sendTo(8, {0x7e}, 1);
        EXPECT_EQ(unconnected.result, MPCI_SEND_FAILED);
        EXPECT_EQ(unconnected.out, failedLine);

        // A new bus with the services on it: the next registration
        // connects to it and everything works again.
        bmc = std::make_unique<Bmc>();
        expectWorking();
    }
}

} // namespace
} // namespace mpci::test

int main(int argc, char** argv)
{
    // sd_bus_default() then opens DBUS_SYSTEM_BUS_ADDRESS, which each test
    // points at a bus of its own.
    ::setenv("DBUS_STARTER_BUS_TYPE", "system", 1);
    ::unsetenv("DBUS_STARTER_ADDRESS");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
