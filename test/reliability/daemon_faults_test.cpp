// SPDX-License-Identifier: Apache-2.0
// The BMC's services stop, crash, give up their names and come back while a
// consumer keeps using the library: every call returns with its status and
// lines, and the library works again once the service is back.
#include "mpci.h"

#include "board.hpp"
#include "consumer.hpp"
#include "library.hpp"
#include "private_bus.hpp"
#include "simulator.hpp"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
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
using ::testing::StartsWith;

const std::vector<std::string> inventoryServices = {mapperService,
                                                    smbiosService};
const std::vector<std::string> mctpOnly = {mctpService};

// The MCTP daemon runs in a process of its own, so it can go away while the
// object mapper and the SMBIOS service stay.
class MctpDaemonFaultTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        clearCallbacks();
        MCTP_RecvReq = nullptr;
        inventory.emplace(board.fixture,
                          SimOptions{.services = inventoryServices});
        startDaemon();
        const auto r = registerConsumer();
        ASSERT_EQ(r.result, 0) << r.out << r.err;
        ASSERT_THAT(seen.eidTables, ElementsAre(ElementsAre(8, 9)));
        connection = ::bus.get();
    }

    void startDaemon()
    {
        mctp.emplace(board.fixture, SimOptions{.services = mctpOnly});
    }

    // Every reported controller answers its own request.
    void expectEveryControllerAnswers()
    {
        for (const uint8_t eid : {8, 9})
        {
            SCOPED_TRACE(int{eid});
            clearCallbacks();
            const auto s = sendTo(eid, {0x7e, eid, 0x01}, 3);
            EXPECT_EQ(s.result, 0);
            EXPECT_EQ(s.out, "");
            EXPECT_EQ(s.err, "");
            EXPECT_THAT(s.response(), ElementsAre(0x7e, eid, 0x01));
            EXPECT_THAT(seen.responses,
                        ElementsAre(ElementsAre(0x7e, eid, 0x01)));
        }
    }

    // Every attempt of every send fails with its two lines, and the caller's
    // buffer and callback are left alone.
    void expectSendsFail(const std::string& errorLine, uint32_t attempts = 3)
    {
        for (const uint8_t eid : {8, 9})
        {
            SCOPED_TRACE(int{eid});
            clearCallbacks();
            const auto s = sendTo(eid, {0x7e, eid}, attempts);
            EXPECT_EQ(s.result, MPCI_SEND_FAILED);
            EXPECT_EQ(s.respLen, 0u);
            EXPECT_EQ(s.out, repeated(failedLine, attempts));
            EXPECT_EQ(s.err, repeated(errorLine + "\n", attempts));
            EXPECT_EQ(s.buffer, std::vector<uint8_t>(65, fill));
            EXPECT_TRUE(seen.responses.empty());
        }
    }

    Board board = twoControllers();
    std::optional<Simulator> inventory;
    std::optional<Simulator> mctp;
    const sdbusplus::bus_t* connection = nullptr;
};

TEST_F(MctpDaemonFaultTest, SendsFailWhileTheDaemonIsGoneAndWorkWhenItIsBack)
{
    struct Case
    {
        std::string name;
        std::function<void()> leave;
        std::function<void()> comeBack;
    };
    const std::vector<Case> cases =
        {
            {"the daemon stops and a new one starts", [this] { mctp->stop(); },
             [this] { startDaemon(); }},
            {"the daemon is killed and a new one starts",
             [this] {
        ::kill(mctp->pid(), SIGKILL);
        mctp->stop(); // reaps it
             },
             [this] { startDaemon(); }},
            {"the daemon gives up its name and takes it again",
             [this] { mctp->release(); }, [this] { mctp->retake(); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        expectEveryControllerAnswers();
        c.leave();
        expectSendsFail(callFailed(mctpUnknown));
        c.comeBack();
        // Back without a new registration, on the same connection.
        expectEveryControllerAnswers();
        EXPECT_EQ(::bus.get(), connection);
    }
}

TEST_F(MctpDaemonFaultTest, TheDaemonDyingDuringACallFailsThatAttempt)
{
    // The first exchange is answered only after an hour; the daemon dies
    // while the library waits for it.
    board.mctpEndpoint(8,
                       {{"script", {{{"respond", "01"}, {"delayMs", 3600000}}}},
                        {"default", {{"echo", true}}}});
    startDaemon();
    std::atomic<bool> killed = false;
    std::thread killer([this, &killed] {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (exchangeCount(*mctp) == 0 &&
               std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::kill(mctp->pid(), SIGKILL);
        killed = true;
    });
    const auto s = sendTo(8, {0x7e}, 3);
    killer.join();
    ASSERT_TRUE(killed);
    EXPECT_EQ(s.result, MPCI_SEND_FAILED);
    EXPECT_EQ(s.out, repeated(failedLine, 3));
    const auto lines = linesOf(s.err);
    ASSERT_EQ(lines.size(), 3u) << s.err;
    // The bus answers for the recipient that left, then knows no daemon.
    EXPECT_EQ(lines[0],
              callFailed("org.freedesktop.DBus.Error.NoReply: " +
                         busErrorText("org.freedesktop.DBus.Error.NoReply")));
    EXPECT_EQ(lines[1], callFailed(mctpUnknown));
    EXPECT_EQ(lines[2], callFailed(mctpUnknown));
    EXPECT_EQ(s.buffer, std::vector<uint8_t>(65, fill));

    // A new daemon, without the hour-long answer, serves the same EIDs.
    mctp->stop();
    board = twoControllers();
    startDaemon();
    expectEveryControllerAnswers();
}

TEST_F(MctpDaemonFaultTest, SendsDoNotNeedTheInventoryServices)
{
    inventory->stop();
    expectEveryControllerAnswers();

    // A registration now finds nothing and keeps the callback it had; sends
    // still reach the daemon.
    clearCallbacks();
    MCTP_RecvReq = onReceive;
    const auto r = registerConsumer();
    EXPECT_EQ(r.result, MPCI_NO_CTRL);
    EXPECT_EQ(r.out, noCtrlLine);
    const std::string mapperGone =
        "Error getting managed objects: sd_bus_call: "
        "org.freedesktop.DBus.Error.ServiceUnknown: " +
        busErrorText("org.freedesktop.DBus.Error.ServiceUnknown",
                     mapperService) +
        "\n";
    EXPECT_EQ(r.err, mapperGone + mapperGone);
    EXPECT_TRUE(seen.eidTables.empty());
    EXPECT_EQ(MCTP_RecvReq, &onReceive);
    expectEveryControllerAnswers();
}

// A registration while one of the services is missing finds nothing, says
// why, and leaves the earlier registration's callback; once the service is
// back, the next registration finds the controllers again.
TEST(MissingServiceTest, RegistrationFindsNothingAndSaysWhy)
{
    const auto unknown = [](const std::string& service) {
        return "sd_bus_call: org.freedesktop.DBus.Error.ServiceUnknown: " +
               busErrorText("org.freedesktop.DBus.Error.ServiceUnknown",
                            service) +
               "\n";
    };
    const std::string mapperGone =
        "Error getting managed objects: " + unknown(mapperService);
    // The mapper does not know the objects of a service that is not on
    // the bus, so their subtree is unknown to it.
    const std::string subtreeUnknown =
        "Error getting managed objects: sd_bus_call: "
        "xyz.openbmc_project.Common.Error.ResourceNotFound: The resource is "
        "not found.\n";
    struct Case
    {
        std::string name;
        std::vector<std::string> absent;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"no object mapper", {mapperService}, mapperGone + mapperGone},
        {"no SMBIOS service", {smbiosService}, subtreeUnknown},
        {"no MCTP daemon", {mctpService}, subtreeUnknown},
        {"none of the three",
         {mapperService, smbiosService, mctpService},
         mapperGone + mapperGone},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Board board = twoControllers();
        for (const auto& service : c.absent)
        {
            board.absent(service);
        }
        clearCallbacks();
        MCTP_RecvReq = nullptr;
        {
            Simulator sim(board.fixture);
            const auto r = registerConsumer();
            EXPECT_EQ(r.result, MPCI_NO_CTRL);
            EXPECT_EQ(r.out, noCtrlLine);
            EXPECT_EQ(r.err, c.err);
            EXPECT_TRUE(seen.eidTables.empty());
            EXPECT_EQ(MCTP_RecvReq, nullptr);
        }
        Simulator sim(twoControllers().fixture);
        const auto r = registerConsumer();
        EXPECT_EQ(r.result, MPCI_OK) << r.err;
        EXPECT_THAT(seen.eidTables, ElementsAre(ElementsAre(8, 9)));
        EXPECT_EQ(MCTP_RecvReq, &onReceive);
    }
}

} // namespace
} // namespace mpci::test
