// SPDX-License-Identifier: Apache-2.0
// The watch's cases that involve the object mapper, against the real one:
// mapperx (phosphor-objmgr, built by scripts/build-mapperx) beside mpci-sim
// serving only the MCTP daemon and the SMBIOS service. The real mapper
// takes the services' signals in bus order, but learns a returning service
// by introspecting it, which is where a short settle time meets its lag.
// Built twice, as the watch's own test is: a poll loop and an sd-event
// loop.
#include "mpci.h"

#include "board.hpp"
#include "bus_environment.hpp"
#include "library.hpp"
#include "output_capture.hpp"
#include "real_mapper.hpp"
#include "signal_log.hpp"
#include "sim_client.hpp"
#include "sim_control.hpp"
#include "simulator.hpp"
#include "temp_dir.hpp"
#include "watch_reports.hpp"
#include "watch_steps.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Each test serves its board with mpci-sim beside a fresh mapperx, and
// registers once mapperx knows both services.
class MapperxWatchTest : public WatchTest
{
  protected:
    void serve(const json& fixture)
    {
        sim.emplace(fixture,
                    SimOptions{.services = {mctpService, smbiosService}});
        introspections = std::make_unique<SignalLog>(
            watcher.get(),
            std::vector<std::string>{
                "type='signal',interface='xyz.openbmc_project.ObjectMapper."
                "Private',member='IntrospectionComplete'"});
        mapper.emplace(busAddress(), dir.path() / "mapperx.log");
        ASSERT_TRUE(introspections->wait([](const std::vector<Signal>& got) {
            return introspected(got, {mctpService, smbiosService});
        })) << "mapperx did not introspect the services: "
            << readFile(dir.path() / "mapperx.log");
        ASSERT_EQ(registerQuietly(), MPCI_OK)
            << "mapperx: " << readFile(dir.path() / "mapperx.log");
    }

    void TearDown() override
    {
        WatchTest::TearDown();
        mapper.reset();
        sim.reset();
    }

    TempDir dir{"mapperx-watch"};
    SimClient watcher;
    std::unique_ptr<SignalLog> introspections;
    std::optional<Simulator> sim;
    std::optional<RealMapper> mapper;
};

TEST_F(MapperxWatchTest, TheExampleHostResetIsOneReportOfMovedControllers)
{
    serve(exampleBoard(MPCI_SOURCE_ROOT, "host_reset.json"));
    ASSERT_FALSE(HasFatalFailure());
    const auto [out, err] = playHostReset();

    expectHostResetReport();
    EXPECT_THAT(err, Not(HasSubstr("did not list")));
    EXPECT_THAT(err, Not(HasSubstr("[mpci_register]")));
    EXPECT_EQ(out, "");
}

TEST_F(MapperxWatchTest, AHostResetOfALargeBoardIsReportedWhole)
{
    // As beside mpci-sim's mapper: the real mapper takes in the reset's
    // 4000 signals while the watch reads the services themselves.
    const LargeReset reset = largeHostReset(2000, 100);
    for (const uint32_t settleMs : {1u, 20u, 50u})
    {
        SCOPED_TRACE("settle " + std::to_string(settleMs) + " ms");
        serve(reset.fixture);
        ASSERT_FALSE(HasFatalFailure());
        expectLargeResetReportedWhole(reset, settleMs);
    }
}

// With a short settle time the re-discovery meets the real mapper while it
// still takes in the burst's signals, or still introspects a service that
// came back. Ten settle times are the bound of any retry of a burst.
void expectOneReportEach(uint32_t settleMs, const std::vector<Step>& steps)
{
    mpci::test::expectOneReportEach(
        settleMs, std::max(400ms, std::chrono::milliseconds(settleMs) * 12),
        steps);
}

TEST_F(MapperxWatchTest, ControllersThatComeAndGoAreReportedInOrder)
{
    serve(twoControllers().fixture);
    ASSERT_FALSE(HasFatalFailure());
    expectOneReportEach(150, comeAndGoSteps());
}

// Two controllers, and timelines that plug three more in at once and pull
// two of those: each burst leaves mpci-sim in one go, so even a settle time
// of a few milliseconds makes one re-discovery of it.
json boardWithBursts()
{
    json fixture = twoControllers().fixture;
    json plug = json::array();
    for (const json& object :
         {endpointObject(20, 7, 0), deviceObject("card2", 0x10E6, 7, 0),
          endpointObject(21, 8, 0), deviceObject("card3", 0x10E2, 8, 0),
          endpointObject(22, 9, 0), deviceObject("card4", 0x00E6, 9, 0)})
    {
        plug.push_back({{"atMs", 0}, {"addObject", object}});
    }
    json pull = json::array();
    for (int eid : {20, 22})
    {
        pull.push_back(
            {{"atMs", 0},
             {"removeObject",
              {{"service", mctpService}, {"path", endpointPath(eid)}}}});
    }
    fixture["timelines"]["plug"] = {{"start", "call"}, {"events", plug}};
    fixture["timelines"]["pull"] = {{"start", "call"}, {"events", pull}};
    return fixture;
}

TEST_F(MapperxWatchTest, AShortSettleTimeStillFindsWhatTheMapperListsLate)
{
    serve(boardWithBursts());
    ASSERT_FALSE(HasFatalFailure());
    const std::string at21 = recordHex(21, 0x10E2, vendor);
    // 2 ms, the shortest a burst here reliably holds together in: mapperx
    // takes in a burst's signals in the order the bus delivers them, before
    // any query sent after them, so it is found caught up; the library's
    // retry for a mapper behind is not needed with it.
    expectOneReportEach(
        2, {{"three controllers plugged in at once",
             [](Control& control) { control.startTimeline("plug"); },
             {added(20, 7, 0, 0x10E6), added(21, 8, 0, 0x10E2),
              added(22, 9, 0, 0x00E6)},
             {rxc430At8, rxc320At9, recordHex(20, 0x10E6, vendor), at21,
              recordHex(22, 0x00E6, vendor)}},
            {"two of them pulled at once",
             [](Control& control) { control.startTimeline("pull"); },
             {removed(20, 7, 0, 0x10E6), removed(22, 9, 0, 0x00E6)},
             {rxc430At8, rxc320At9, at21}},
            {"the MCTP daemon away",
             [](Control& control) { control.leaveBus(mctpService, 0); },
             {removed(8, 3, 0, 0x10E2), removed(9, 5, 1, 0x00E6),
              removed(21, 8, 0, 0x10E2)},
             {}}});
}

// mapperx learns a service whose name comes back by introspecting it,
// which takes it a few milliseconds here (far longer on a BMC with a large
// daemon), and then says IntrospectionComplete. A re-discovery within that
// time would get ResourceNotFound for the endpoints and take it for
// "none"; the watch waits for the signal, so the endpoints are reported
// when they are back, at a 1 ms settle time too.
TEST_F(MapperxWatchTest, AServiceBackWhileTheMapperIntrospectsIt)
{
    serve(twoControllers().fixture);
    ASSERT_FALSE(HasFatalFailure());
    expectOneReportEach(
        1, {{"the MCTP daemon away",
             [](Control& control) { control.leaveBus(mctpService, 0); },
             {removed(8, 3, 0, 0x10E2), removed(9, 5, 1, 0x00E6)},
             {}},
            {"and back",
             [](Control& control) { control.joinBus(mctpService); },
             {added(8, 3, 0, 0x10E2), added(9, 5, 1, 0x00E6)},
             {rxc430At8, rxc320At9}}});
}

} // namespace
} // namespace mpci::test
