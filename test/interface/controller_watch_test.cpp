// SPDX-License-Identifier: Apache-2.0
// The controllers' watch against mpci-sim changing at run time: real
// signals on a private bus, one report per burst, nothing else waking it.
// Built twice: with a plain poll loop as the host, and with an sd-event
// loop (MPCI_WATCH_ON_EVENT_LOOP), so that every case holds for both.
#include "mpci.h"

#include "async_completions.hpp"
#include "board.hpp"
#include "library.hpp"
#include "output_capture.hpp"
#include "signal_log.hpp"
#include "sim_client.hpp"
#include "sim_control.hpp"
#include "simulator.hpp"
#include "watch_reports.hpp"
#include "watch_steps.hpp"

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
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

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* mctpManager = "/xyz/openbmc_project/mctp";
constexpr const char* inventoryManager = "/xyz/openbmc_project/inventory";

uint64_t monotonicUs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

// Re-discoveries (and registrations) the simulator saw: each reads the
// MCTP daemon's objects at once, or lists its endpoints, once.
size_t discoveries(const Simulator& sim)
{
    const auto calls = sim.calls();
    return static_cast<size_t>(std::count_if(calls.begin(), calls.end(),
                                             [](const nlohmann::json& call) {
        const std::string described = describeCall(call);
        return described == std::string("GetSubTreePaths ") + endpointSubtree ||
               described == std::string("GetManagedObjects ") + mctpManager;
    }));
}

json typedValue(const char* type, json value)
{
    return {{"type", type}, {"value", std::move(value)}};
}

// The board with daemons that have no object manager (GetManagedObjects
// answers UnknownMethod, as from a daemon built without one): the watch
// reads them through the mapper and Get, and waits for the mapper.
Board readPerProperty(Board board)
{
    const json unknownMethod = {
        {"error", "org.freedesktop.DBus.Error.UnknownMethod"},
        {"message", "Unknown method GetManagedObjects or interface "
                    "org.freedesktop.DBus.ObjectManager."}};
    board.fixture["managerFaults"] = {{mctpService, unknownMethod},
                                      {smbiosService, unknownMethod}};
    return board;
}

int ignoreFound(uint8_t, EidEntry*)
{
    return 0;
}

class ControllerWatchTest : public WatchTest
{};

// First in the program: before any registration there is no connection.
TEST_F(ControllerWatchTest, ArgumentsConnectionAndTheDefaultSettleTime)
{
    EXPECT_EQ(mpci_watch(100, nullptr, nullptr), -EINVAL);
    EXPECT_EQ(mpci_watch(100, recordReport, nullptr), -ENOTCONN);
    EXPECT_EQ(mpci_unwatch(), 0);

    Simulator sim(twoControllers().fixture);
    ASSERT_EQ(registerQuietly(), MPCI_OK);
    EXPECT_EQ(mpci_watch(100, nullptr, nullptr), -EINVAL);
    int first = 0;
    int second = 0;
    ASSERT_EQ(mpci_watch(0, recordReport, &first), 0);

    // Settle 0 is 1000 ms: the deadline mpci_get_timeout gives is a second
    // after the change was seen.
    Control control;
    const uint64_t before = monotonicUs();
    control.removeObject(mctpService, endpointPath(9));
    uint64_t deadline = 0;
    ASSERT_TRUE(processUntil([&] {
        return mpci_get_timeout(&deadline) > 0 && deadline != 0;
    }));
    const uint64_t seen = monotonicUs();
    EXPECT_GE(deadline, before + 1000000u);
    EXPECT_LE(deadline, seen + 1000000u);
    EXPECT_TRUE(reports.empty());

    // A second call replaces the callback's context and the settle time,
    // for the burst already pending too.
    ASSERT_EQ(mpci_watch(50, recordReport, &second), 0);
    ASSERT_TRUE(processUntil([] { return !reports.empty(); }));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].context, &second);
    EXPECT_THAT(reports[0].changes, ElementsAre(removed(9, 5, 1, 0x00E6)));
    EXPECT_EQ(reports[0].count, 1);
    EXPECT_TRUE(reports[0].tableIsEidList);
    EXPECT_EQ(reports[0].table.substr(0, rxc430At8.size()), rxc430At8);
}

TEST_F(ControllerWatchTest, TheExampleHostResetIsOneReportOfMovedControllers)
{
    Simulator sim(exampleBoard(MPCI_SOURCE_ROOT, "host_reset.json"));
    ASSERT_EQ(registerQuietly(), MPCI_OK);
    const std::string before = tableHex();
    sim.clearCalls();
    const auto [out, err] = playHostReset();

    expectHostResetReport();
    EXPECT_NE(tableHex(), before);
    // Each service read once, both at once, and nothing asked of the
    // mapper; the NVMe drive's missing vendor interface prints nothing.
    EXPECT_THAT(describeCalls(sim.calls()),
                ::testing::UnorderedElementsAre(
                    std::string("GetManagedObjects ") + mctpManager,
                    std::string("GetManagedObjects ") + inventoryManager));
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, "");
}

TEST_F(ControllerWatchTest, AServiceWithoutAnObjectManagerIsReadPerProperty)
{
    struct Case
    {
        const char* what;
        std::vector<std::string> faulty;
        const char* error;
        // Whether the next re-discovery asks the service at once again.
        bool askedAgain;
    };
    const std::vector<Case> cases = {
        {"the daemon without one",
         {mctpService},
         "org.freedesktop.DBus.Error.UnknownMethod",
         false},
        {"the SMBIOS service without one",
         {smbiosService},
         "org.freedesktop.DBus.Error.UnknownObject",
         false},
        {"both without one",
         {mctpService, smbiosService},
         "org.freedesktop.DBus.Error.UnknownMethod",
         false},
        {"the daemon failing otherwise",
         {mctpService},
         "org.freedesktop.DBus.Error.Failed",
         true},
    };
    const std::string subtreeOf[2] = {endpointSubtree, inventorySubtree};
    const std::string managerOf[2] = {mctpManager, inventoryManager};
    const std::string serviceOf[2] = {mctpService, smbiosService};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Board board = twoControllers();
        for (const auto& service : c.faulty)
        {
            board.fixture["managerFaults"][service] = {{"error", c.error},
                                                       {"message", "no"}};
        }
        Simulator sim(board.fixture);
        ASSERT_EQ(registerQuietly(), MPCI_OK);
        ASSERT_EQ(mpci_watch(50, recordReport, nullptr), 0);
        Control control;
        for (const auto& [eid, what] :
             std::vector<std::pair<int, MpciControllerChange>>{
                 {8, removed(8, 3, 0, 0x10E2)}, {9, removed(9, 5, 1, 0x00E6)}})
        {
            reports.clear();
            sim.clearCalls();
            OutputCapture capture;
            control.removeObject(mctpService, endpointPath(eid));
            const bool reported = processUntil([] { return !reports.empty(); });
            const auto [out, err] = capture.finish();
            ASSERT_TRUE(reported);
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_THAT(reports[0].changes, ElementsAre(what));
            const auto calls = describeCalls(sim.calls());
            const auto made = [&calls](const std::string& call) {
                return std::count(calls.begin(), calls.end(), call);
            };
            // The first re-discovery asks each service at once; a service
            // whose failure lasts is not asked again on this connection.
            const bool first = eid == 8;
            size_t lines = 0;
            for (size_t i = 0; i < 2; ++i)
            {
                const bool faulty = std::find(c.faulty.begin(), c.faulty.end(),
                                              serviceOf[i]) != c.faulty.end();
                const bool asked = !faulty || first || c.askedAgain;
                EXPECT_EQ(made("GetManagedObjects " + managerOf[i]),
                          asked ? 1 : 0)
                    << serviceOf[i];
                EXPECT_EQ(made("GetSubTreePaths " + subtreeOf[i]),
                          faulty ? 1 : 0)
                    << serviceOf[i];
                lines += faulty && asked ? 1 : 0;
            }
            // One line per failed read, naming the service and the error.
            const std::string line = "[mpci_watch] GetManagedObjects of ";
            size_t seen = 0;
            for (size_t at = err.find(line); at != std::string::npos;
                 at = err.find(line, at + 1))
            {
                ++seen;
            }
            EXPECT_EQ(seen, lines) << err;
            if (lines != 0)
            {
                EXPECT_THAT(err, HasSubstr(std::string(c.error) + ": no"));
            }
            EXPECT_EQ(out, "");
        }
        mpci_unwatch();
        reports.clear();
    }
}

TEST_F(ControllerWatchTest, AHostResetOfALargeBoardIsReportedWhole)
{
    // Announcing the reset of 2000 endpoints takes the daemon far longer
    // than the settle times below, and than ten of them: re-discoveries run
    // while it announces, and the last one must read the whole board.
    const LargeReset reset = largeHostReset(2000, 100);
    for (const uint32_t settleMs : {1u, 20u, 50u})
    {
        SCOPED_TRACE("settle " + std::to_string(settleMs) + " ms");
        Simulator sim(reset.fixture, {.callLog = false});
        ASSERT_EQ(registerQuietly(), MPCI_OK);
        expectLargeResetReportedWhole(reset, settleMs);
    }
}

TEST_F(ControllerWatchTest, ControllersThatComeAndGoAreReportedInOrder)
{
    Simulator sim(twoControllers().fixture);
    ASSERT_EQ(registerQuietly(), MPCI_OK);
    expectOneReportEach(150, 400ms, comeAndGoSteps());
}

TEST_F(ControllerWatchTest, AControllerIsItsLocationFunctionAndModel)
{
    // A card with two functions of one model at 3.0: EID 8 is function 0,
    // EID 10 function 1. Its model is in the inventory record, so a new
    // card at the same place is a change of DeviceId alone.
    Board board;
    board.endpoint(8, vendor, 3, 0, 0)
        .device("card0", vendor, 0x10E2, 3, 0)
        .endpoint(10, vendor, 3, 0, 1)
        .device("card0f1", vendor, 0x10E2, 3, 1);
    Simulator sim(board.fixture);
    ASSERT_EQ(registerQuietly(), MPCI_OK);
    ASSERT_EQ(mpci_watch(100, recordReport, nullptr), 0);
    Control control;

    struct Step
    {
        const char* what;
        std::function<void()> act;
        std::vector<MpciControllerChange> changes;
    };
    const std::vector<Step> steps =
        {
            {"function 0 removed: it alone",
             [&] { control.removeObject(mctpService, endpointPath(8)); },
             {removed(8, 3, 0, 0x10E2)}},
            {"another model in the same place, at the same EID",
             [&] {
        control.setProperty(smbiosService, devicePath("card0f1"),
                            additionalInfoInterface, "DeviceId",
                            text("0x10e6"));
             },
             {change(MPCI_CONTROLLER_REMOVED, 10, 10, 3, 0, 1, 0x10E2),
              change(MPCI_CONTROLLER_ADDED, 10, 10, 3, 0, 1, 0x10E6)}},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.what);
        reports.clear();
        OutputCapture quiet;
        step.act();
        const bool reported = processUntil([] { return !reports.empty(); });
        processFor(400ms);
        quiet.finish();
        ASSERT_TRUE(reported);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].changes, step.changes);
    }
}

TEST_F(ControllerWatchTest, PrepareEidListOfAnotherVendorLeavesTheWatchAlone)
{
    constexpr uint16_t otherVendor = 0x8086;
    Board board = twoControllers();
    board.endpoint(30, otherVendor, 7, 0, 0)
        .device("other", otherVendor, 0x10E2, 7, 0);
    Simulator sim(board.fixture);
    ASSERT_EQ(registerQuietly(), MPCI_OK);
    ASSERT_EQ(mpci_watch(100, recordReport, nullptr), 0);
    Control control;

    // It writes eidList, as prepareEidList always does...
    OutputCapture quiet;
    EXPECT_EQ(prepareEidList(otherVendor), 1);
    const std::string other = recordHex(30, 0x10E2, otherVendor);
    EXPECT_EQ(tableHex().substr(0, other.size()), other);

    // ...and the watch still follows the registration's vendor, against
    // the registration's table.
    control.removeObject(mctpService, endpointPath(8));
    const bool reported = processUntil([] { return !reports.empty(); });
    processFor(300ms);
    ASSERT_TRUE(reported);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_THAT(reports[0].changes, ElementsAre(removed(8, 3, 0, 0x10E2)));
    EXPECT_EQ(reports[0].count, 1);
    EXPECT_EQ(reports[0].table.substr(0, rxc320At9.size()), rxc320At9);

    // The registration's vendor's table is the base: EID 9 gone unseen,
    // then found by prepareEidList, is no report; back, it is ADDED.
    reports.clear();
    ASSERT_EQ(mpci_unwatch(), 0);
    control.removeObject(mctpService, endpointPath(9));
    processFor(200ms);
    EXPECT_EQ(prepareEidList(vendor), 0);
    ASSERT_EQ(mpci_watch(100, recordReport, nullptr), 0);
    control.addObject(endpointObject(9, 5, 1));
    const bool back = processUntil([] { return !reports.empty(); });
    quiet.finish();
    ASSERT_TRUE(back);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_THAT(reports[0].changes, ElementsAre(added(9, 5, 1, 0x00E6)));
}

TEST_F(ControllerWatchTest, AStormIsCoalescedAndBoundedByTenSettleTimes)
{
    Simulator sim(twoControllers().fixture);
    ASSERT_EQ(registerQuietly(), MPCI_OK);
    constexpr auto settle = 400ms;
    ASSERT_EQ(mpci_watch(static_cast<uint32_t>(settle.count()), recordReport,
                         nullptr),
              0);
    sim.clearCalls();
    Control control;

    // Many changes at once are one burst: one re-discovery.
    for (int i = 0; i < 50; ++i)
    {
        control.setProperty(mctpService, endpointPath(i % 2 == 0 ? 8 : 9),
                            pciDeviceInterface, "Function", byte(0));
    }
    {
        OutputCapture quiet;
        EXPECT_TRUE(processUntil([&] { return discoveries(sim) >= 1; }));
        processFor(settle * 3);
        quiet.finish();
    }
    EXPECT_EQ(discoveries(sim), 1u);
    sim.clearCalls();

    // A change every few tens of milliseconds, for longer than the bound.
    const auto start = Clock::now();
    size_t duringStorm = 0;
    while (Clock::now() - start < 10 * settle + 1500ms)
    {
        control.setProperty(mctpService, endpointPath(8),
                            vendorDefinedInterface, "VendorID",
                            typedValue("s", "0x1000"));
        processFor(30ms);
    }
    duringStorm = discoveries(sim);
    OutputCapture quiet;
    processFor(settle * 3);
    quiet.finish();
    const size_t total = discoveries(sim);

    // The bound ran one while the changes went on; the end of the storm
    // one more. Roughly 150 changes make two or three re-discoveries, never
    // one each.
    EXPECT_GE(duringStorm, 1u);
    EXPECT_GE(total, duringStorm + 1);
    EXPECT_LE(total, 4u);
    // Nothing changed, so nothing is reported.
    EXPECT_TRUE(reports.empty());
}

// As the MCTP daemon itself: the test takes its name while the simulated
// one is away, and sends what the daemon never would.
class NameHolder
{
  public:
    explicit NameHolder(const char* name) : name(name)
    {
        EXPECT_GE(sd_bus_request_name(client.get(), name, 0), 0);
    }
    ~NameHolder()
    {
        sd_bus_release_name(client.get(), name);
    }
    NameHolder(const NameHolder&) = delete;
    NameHolder& operator=(const NameHolder&) = delete;

    SimClient client;

  private:
    const char* name;
};

sd_bus_message* newSignal(sd_bus* bus, const char* path, const char* interface,
                          const char* member)
{
    sd_bus_message* m = nullptr;
    EXPECT_GE(sd_bus_message_new_signal(bus, &m, path, interface, member), 0);
    return m;
}

void sendSignal(sd_bus* bus, sd_bus_message* m)
{
    EXPECT_GE(sd_bus_send(bus, m, nullptr), 0);
    sd_bus_message_unref(m);
}

constexpr const char* objectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* properties = "org.freedesktop.DBus.Properties";

void interfacesAdded(sd_bus* bus, const std::string& path,
                     const char* interface)
{
    sd_bus_message* m =
        newSignal(bus, mctpManager, objectManager, "InterfacesAdded");
    EXPECT_GE(
        sd_bus_message_append(m, "oa{sa{sv}}", path.c_str(), 1, interface, 0),
        0);
    sendSignal(bus, m);
}

TEST_F(ControllerWatchTest, NothingButTheWatchedSignalsWakesTheWatch)
{
    // The daemon's name is the test's; the mapper knows no endpoint, so a
    // re-discovery makes no call that would wait for it.
    Board board;
    board.device("card0", vendor, 0x10E2, 3, 0).absent(mctpService);
    Simulator sim(board.fixture);
    NameHolder daemon(mctpService);
    sd_bus* const own = daemon.client.get();
    // Nothing found (status 1) is watched all the same.
    ASSERT_EQ(registerQuietly(), MPCI_NO_CTRL);
    ASSERT_EQ(mpci_watch(100, recordReport, nullptr), 0);
    Control control;
    SimClient stranger;
    sim.clearCalls();

    const std::string endpoint = endpointPath(8);
    struct Case
    {
        const char* what;
        std::function<void()> send;
    };
    const std::vector<Case> cases =
        {
            {"another service's InterfacesAdded of an endpoint",
             [&] {
        interfacesAdded(stranger.get(), endpointPath(30), pciDeviceInterface);
             }},
            {"another service's PropertiesChanged of an endpoint",
             [&] {
        sd_bus_message* m = newSignal(stranger.get(), endpoint.c_str(),
                                      properties, "PropertiesChanged");
        sd_bus_message_append(m, "sa{sv}as", pciDeviceInterface, 0, 0);
        sendSignal(stranger.get(), m);
             }},
                            {"an object outside the endpoint subtree",
                             [&] {
        interfacesAdded(own, "/xyz/openbmc_project/mctp/other/1",
                        pciDeviceInterface);
                             }},
        {"an object above the subtree that arg0path lets through",
         [&] { interfacesAdded(own, "/", pciDeviceInterface); }},
        {"an endpoint's UUID changing",
         [&] {
        sd_bus_message* m =
            newSignal(own, endpoint.c_str(), properties, "PropertiesChanged");
        sd_bus_message_append(m, "sa{sv}as", "xyz.openbmc_project.Common.UUID",
                              1, "UUID", "s", "x", 0);
        sendSignal(own, m);
         }},
        {"InterfacesAdded with the path as a string",
         [&] {
        sd_bus_message* m =
            newSignal(own, mctpManager, objectManager, "InterfacesAdded");
        sd_bus_message_append(m, "sa{sa{sv}}", endpointPath(31).c_str(), 0);
        sendSignal(own, m);
         }},
        {"InterfacesAdded without its dictionary",
         [&] {
        sd_bus_message* m =
            newSignal(own, mctpManager, objectManager, "InterfacesAdded");
        sd_bus_message_append(m, "o", endpointPath(32).c_str());
        sendSignal(own, m);
         }},
        {"InterfacesRemoved with a string for the names",
         [&] {
        sd_bus_message* m =
            newSignal(own, mctpManager, objectManager, "InterfacesRemoved");
        sd_bus_message_append(m, "os", endpoint.c_str(), pciDeviceInterface);
        sendSignal(own, m);
         }},
        {"PropertiesChanged without the invalidated list",
         [&] {
        sd_bus_message* m =
            newSignal(own, endpoint.c_str(), properties, "PropertiesChanged");
        sd_bus_message_append(m, "sa{sv}", pciDeviceInterface, 0);
        sendSignal(own, m);
         }},
        {"NameOwnerChanged not from the bus",
         [&] {
        sd_bus_message* m =
            newSignal(own, "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "NameOwnerChanged");
        sd_bus_message_append(m, "sss", mctpService, "", ":1.999");
        sendSignal(own, m);
         }},
        {"the SMBIOS service adding an object outside the board",
         [&] {
        json object = deviceObject("x", 0x10E2, 9, 0);
        object["path"] = "/xyz/openbmc_project/inventory/system/chassis/x";
        control.addObject(object);
         }},
        };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        c.send();
        sd_bus_flush(own);
        sd_bus_flush(stranger.get());
        processFor(300ms);
        uint64_t until = 0;
        EXPECT_EQ(mpci_get_timeout(&until), 0) << "a deadline was set";
        EXPECT_EQ(discoveries(sim), 0u);
    }
    EXPECT_TRUE(reports.empty());

    // The same sender, well-formed, does wake it.
    {
        sd_bus_message* m =
            newSignal(own, endpoint.c_str(), properties, "PropertiesChanged");
        sd_bus_message_append(m, "sa{sv}as", pciDeviceInterface, 0, 0);
        sendSignal(own, m);
        sd_bus_flush(own);
    }
    OutputCapture lines;
    EXPECT_TRUE(processUntil([&] { return discoveries(sim) >= 1; }));
    processFor(300ms);
    lines.finish();
    EXPECT_TRUE(reports.empty());
}

// A host's own matches on the shared connection, as sdbusplus spells them:
// without a sender, so the bus brings every signal of these shapes to the
// connection, whoever sends it. Counts those that came from `from`.
class HostMatches
{
  public:
    HostMatches(sd_bus* conn, sd_bus* from)
    {
        const char* name = nullptr;
        EXPECT_GE(sd_bus_get_unique_name(from, &name), 0);
        sender = name != nullptr ? name : "";
        static const char* const rules[] = {
            "type='signal',interface='org.freedesktop.DBus.ObjectManager',"
            "member='InterfacesAdded'",
            "type='signal',interface='org.freedesktop.DBus.ObjectManager',"
            "member='InterfacesRemoved'",
            "type='signal',path_namespace='/xyz/openbmc_project',"
            "interface='org.freedesktop.DBus.Properties',"
            "member='PropertiesChanged'",
            "type='signal',member='NameOwnerChanged'",
            "type='signal',member='IntrospectionComplete'",
        };
        for (const char* rule : rules)
        {
            sd_bus_slot* slot = nullptr;
            EXPECT_GE(sd_bus_add_match(conn, &slot, rule, onSignal, this), 0)
                << rule;
            slots.push_back(slot);
        }
    }
    ~HostMatches()
    {
        for (sd_bus_slot* slot : slots)
        {
            sd_bus_slot_unref(slot);
        }
    }
    HostMatches(const HostMatches&) = delete;
    HostMatches& operator=(const HostMatches&) = delete;

    size_t seen = 0;

  private:
    static int onSignal(sd_bus_message* m, void* userdata, sd_bus_error*)
    {
        auto& self = *static_cast<HostMatches*>(userdata);
        const char* from = sd_bus_message_get_sender(m);
        if (from != nullptr && self.sender == from)
        {
            ++self.seen;
        }
        return 0;
    }

    std::string sender;
    std::vector<sd_bus_slot*> slots;
};

std::string ownerOf(sd_bus* client, const char* name)
{
    sd_bus_message* reply = nullptr;
    const char* owner = nullptr;
    std::string found;
    if (sd_bus_call_method(client, "org.freedesktop.DBus",
                           "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetNameOwner", nullptr, &reply, "s", name) >= 0 &&
        sd_bus_message_read_basic(reply, 's', &owner) >= 0)
    {
        found = owner;
    }
    sd_bus_message_unref(reply);
    return found;
}

TEST_F(ControllerWatchTest, LookAlikeSignalsOfAnotherClientAreNoChange)
{
    // The MCTP daemon in a process of its other, so that it can restart with
    // another unique name while the mapper and the SMBIOS service stay.
    const Board board = twoControllers();
    Simulator inventory(board.fixture,
                        SimOptions{.services = {mapperService, smbiosService}});
    constexpr const char* mctpControl = "org.mpci.Sim.Mctp";
    std::optional<Simulator> daemon;
    daemon.emplace(board.fixture, SimOptions{.services = {mctpService},
                                             .control = mctpControl});
    ASSERT_EQ(registerQuietly(), MPCI_OK);
    ASSERT_EQ(mpci_watch(100, recordReport, nullptr), 0);
    SimClient stranger;
    sd_bus* const other = stranger.get();
    HostMatches host(libraryBus(), other);
    Control control;

    const std::string endpoint = endpointPath(8);
    const std::string device = devicePath("card0");
    constexpr const char* busPath = "/org/freedesktop/DBus";
    constexpr const char* busInterface = "org.freedesktop.DBus";
    struct Case
    {
        const char* what;
        std::function<void()> send;
    };
    const std::vector<Case> cases =
        {
            {"InterfacesRemoved of an endpoint",
             [&] {
        sd_bus_message* m =
            newSignal(other, mctpManager, objectManager, "InterfacesRemoved");
        sd_bus_message_append(m, "oas", endpoint.c_str(), 1,
                              pciDeviceInterface);
        sendSignal(other, m);
             }},
            {"InterfacesAdded of an endpoint",
             [&] {
        interfacesAdded(other, endpointPath(99), pciDeviceInterface);
             }},
                            {"PropertiesChanged of PCIDevice",
                             [&] {
        sd_bus_message* m =
            newSignal(other, endpoint.c_str(), properties, "PropertiesChanged");
        sd_bus_message_append(m, "sa{sv}as", pciDeviceInterface, 1, "Bus", "y",
                              7, 0);
        sendSignal(other, m);
                             }},
        {"PropertiesChanged of an inventory record",
         [&] {
        sd_bus_message* m =
            newSignal(other, device.c_str(), properties, "PropertiesChanged");
        sd_bus_message_append(m, "sa{sv}as", additionalInfoInterface, 1,
                              "DeviceId", "s", "0x10e6", 0);
        sendSignal(other, m);
         }},
        {"InterfacesRemoved of an inventory record",
         [&] {
        sd_bus_message* m = newSignal(other, "/xyz/openbmc_project/inventory",
                                      objectManager, "InterfacesRemoved");
        sd_bus_message_append(m, "oas", device.c_str(), 1,
                              additionalInfoInterface);
        sendSignal(other, m);
         }},
        {"NameOwnerChanged of the MCTP daemon leaving",
         [&] {
        const std::string owner = ownerOf(other, mctpService);
        sd_bus_message* m =
            newSignal(other, busPath, busInterface, "NameOwnerChanged");
        sd_bus_message_append(m, "sss", mctpService, owner.c_str(), "");
        sendSignal(other, m);
         }},
        {"NameOwnerChanged of the client taking the SMBIOS service's name",
         [&] {
        const char* self = nullptr;
        sd_bus_get_unique_name(other, &self);
        sd_bus_message* m =
            newSignal(other, busPath, busInterface, "NameOwnerChanged");
        sd_bus_message_append(m, "sss", smbiosService, "", self);
        sendSignal(other, m);
         }},
        {"the mapper's IntrospectionComplete",
         [&] {
        sd_bus_message* m =
            newSignal(other, "/xyz/openbmc_project/object_mapper",
                      "xyz.openbmc_project.ObjectMapper.Private",
                      "IntrospectionComplete");
        sd_bus_message_append(m, "s", mctpService);
        sendSignal(other, m);
         }},
        };
    const auto expectNoneWakesTheWatch = [&] {
        inventory.clearCalls();
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.what);
            const size_t before = host.seen;
            c.send();
            sd_bus_flush(other);
            // It reached the connection: the host's match ran.
            EXPECT_TRUE(processUntil([&] { return host.seen > before; }));
            processFor(300ms);
            uint64_t until = 0;
            EXPECT_EQ(mpci_get_timeout(&until), 0) << "a deadline was set";
            EXPECT_EQ(discoveries(inventory), 0u);
        }
        EXPECT_TRUE(reports.empty());
    };
    expectNoneWakesTheWatch();

    // The real services' changes are still reported.
    const auto expectReport =
        [&](const std::vector<MpciControllerChange>& changes) {
        OutputCapture quiet;
        const bool reported = processUntil([] { return !reports.empty(); });
        quiet.finish();
        ASSERT_TRUE(reported);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].changes, changes);
        reports.clear();
    };
    control.removeObject(smbiosService, devicePath("card1"));
    expectReport({removed(9, 5, 1, 0x00E6)});

    // The daemon restarts: another process, another unique name.
    const std::string before = ownerOf(other, mctpService);
    daemon.reset();
    expectReport({removed(8, 3, 0, 0x10E2)});
    daemon.emplace(board.fixture, SimOptions{.services = {mctpService},
                                             .control = mctpControl});
    expectReport({added(8, 3, 0, 0x10E2)});
    EXPECT_NE(ownerOf(other, mctpService), before);
    Control{mctpControl}.removeObject(mctpService, endpoint);
    expectReport({removed(8, 3, 0, 0x10E2)});

    expectNoneWakesTheWatch();
}

TEST_F(ControllerWatchTest, AServiceBackWaitsForTheMappersOwnSignal)
{
    // As AServiceBackIsReadOnceTheMapperHasReadIt, with another client's
    // IntrospectionComplete of the daemon right after it is back: taken as
    // the mapper's, the re-discovery would run a settle time later and find
    // none of the endpoints the mapper has not read yet.
    Board board = readPerProperty(twoControllers());
    board.fixture["mapper"]["lagMs"] = 600;
    Simulator sim(board.fixture);
    ASSERT_EQ(registerQuietly(), MPCI_OK);
    ASSERT_EQ(mpci_watch(100, recordReport, nullptr), 0);
    SimClient other;
    HostMatches host(libraryBus(), other.get());
    Control control;

    OutputCapture quiet;
    control.leaveBus(mctpService, 0);
    ASSERT_TRUE(processUntil([] { return !reports.empty(); }));
    reports.clear();
    control.joinBus(mctpService);
    sd_bus_message* m = newSignal(
        other.get(), "/xyz/openbmc_project/object_mapper",
        "xyz.openbmc_project.ObjectMapper.Private", "IntrospectionComplete");
    sd_bus_message_append(m, "s", mctpService);
    sendSignal(other.get(), m);
    sd_bus_flush(other.get());
    const bool reported = processUntil([] { return !reports.empty(); });
    quiet.finish();
    EXPECT_EQ(host.seen, 1u);
    ASSERT_TRUE(reported);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].changes,
              (std::vector<MpciControllerChange>{added(8, 3, 0, 0x10E2),
                                                 added(9, 5, 1, 0x00E6)}));
}

TEST_F(ControllerWatchTest, AfterUnwatchTheBusSendsTheConnectionNoChange)
{
    Simulator sim(twoControllers().fixture);
    ASSERT_EQ(registerQuietly(), MPCI_OK);
    ASSERT_EQ(mpci_watch(100, recordReport, nullptr), 0);
    ASSERT_EQ(mpci_unwatch(), 0);
    // Nothing of the watch is left to read.
    processFor(200ms);

    // Another client asks for the signals the watch asked for; once it has
    // one, the bus has sent it to every connection that still asks.
    SimClient probe;
    SignalLog log(probe.get(),
                  {std::string("type='signal',sender='") + mctpService + "'",
                   std::string("type='signal',sender='") + smbiosService + "'",
                   std::string("type='signal',sender='") + mapperService + "'",
                   "type='signal',sender='org.freedesktop.DBus',"
                   "member='NameOwnerChanged',arg0='" +
                       std::string(smbiosService) + "'"});
    Control control;
    struct Case
    {
        const char* what;
        std::function<void()> act;
        size_t signals; // what the probe receives of it
    };
    const std::vector<Case> cases =
        {
            {"an endpoint removed",
             [&] { control.removeObject(mctpService, endpointPath(9)); }, 1},
            {"an endpoint's property changed",
             [&] {
        control.setProperty(mctpService, endpointPath(8), pciDeviceInterface,
                            "Function", byte(1));
             },
             1},
            {"an inventory record removed",
             [&] { control.removeObject(smbiosService, devicePath("card0")); },
             1},
            {"the SMBIOS service away and back",
             [&] {
        control.leaveBus(smbiosService, 0);
        control.joinBus(smbiosService);
             },
             3}, // two NameOwnerChanged, the mapper's IntrospectionComplete
        };
    const int fd = onEventLoop ? sd_bus_get_fd(libraryBus()) : mpci_get_fd();
    ASSERT_GE(fd, 0);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        log.clear();
        c.act();
        ASSERT_TRUE(log.waitForCount(c.signals));
        pollfd ready{fd, POLLIN, 0};
        EXPECT_EQ(::poll(&ready, 1, 500), 0)
            << "the connection has something to read";
    }
    EXPECT_TRUE(reports.empty());
}

TEST_F(ControllerWatchTest, AServiceBackWithinTheSettleTimeIsNoReport)
{
    Simulator sim(twoControllers().fixture);
    ASSERT_EQ(registerQuietly(), MPCI_OK);
    ASSERT_EQ(mpci_watch(1000, recordReport, nullptr), 0);
    const std::string before = tableHex();
    sim.clearCalls();
    Control control;
    control.leaveBus(mctpService, 100);
    ASSERT_TRUE(processUntil([&] { return discoveries(sim) >= 1; }));
    processFor(1500ms);
    EXPECT_EQ(discoveries(sim), 1u);
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(tableHex(), before);
}

TEST_F(ControllerWatchTest, AFailedRediscoveryLeavesTheTableAndReportsNothing)
{
    struct Case
    {
        const char* what;
        std::string path;
        const char* interface;
        const char* property;
        json bad;
        json good;
    };
    const std::vector<Case> cases = {
        {"a byte property of another kind", endpointPath(9), pciDeviceInterface,
         "Bus", typedValue("s", "5"), byte(5)},
        {"a vendor that is no number", endpointPath(9), vendorDefinedInterface,
         "VendorID", typedValue("s", "ZZ"), text("0x1000")},
        {"a device ID out of range", devicePath("card1"),
         additionalInfoInterface, "DeviceId", typedValue("s", "0x1000000000"),
         text("0xe6")},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Simulator sim(twoControllers().fixture);
        ASSERT_EQ(registerQuietly(), MPCI_OK);
        ASSERT_EQ(mpci_watch(100, recordReport, nullptr), 0);
        const std::string before = tableHex();
        sim.clearCalls();
        Control control;
        const std::string service =
            c.path.starts_with(endpointSubtree) ? mctpService : smbiosService;

        OutputCapture capture;
        control.setProperty(service, c.path, c.interface, c.property, c.bad);
        const bool ran = processUntil([&] { return discoveries(sim) >= 1; });
        processFor(500ms);
        const auto [out, err] = capture.finish();
        ASSERT_TRUE(ran);
        EXPECT_TRUE(reports.empty());
        EXPECT_EQ(tableHex(), before);
        EXPECT_EQ(out, "");
        EXPECT_THAT(err, Not(HasSubstr("[mpci_register]")));

        // The next change is discovered again, and reported.
        control.setProperty(service, c.path, c.interface, c.property, c.good);
        control.removeObject(mctpService, endpointPath(8));
        OutputCapture quiet;
        EXPECT_TRUE(processUntil([] { return !reports.empty(); }));
        quiet.finish();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_THAT(reports[0].changes, ElementsAre(removed(8, 3, 0, 0x10E2)));
        EXPECT_EQ(tableHex(), tableOf({rxc320At9, rxc320At9}));
        mpci_unwatch();
        reports.clear();
    }
}

TEST_F(ControllerWatchTest, AnObjectTheMapperListsLateIsStillFound)
{
    struct Case
    {
        const char* what;
        int lagMs;
        bool behindAtTheBound;
    };
    // Settle 200 ms: the bound is two seconds, well above the first lag
    // also when each re-discovery is slow (valgrind on a loaded machine).
    const std::vector<Case> cases = {
        {"a lag above the settle time", 600, false},
        {"a lag beyond ten settle times", 4000, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Board board = readPerProperty(twoControllers());
        board.fixture["mapper"]["lagMs"] = c.lagMs;
        Simulator sim(board.fixture);
        ASSERT_EQ(registerQuietly(), MPCI_OK);
        ASSERT_EQ(mpci_watch(200, recordReport, nullptr), 0);
        sim.clearCalls();
        Control control;
        OutputCapture capture;
        control.addObject(endpointObject(20, 7, 0));
        control.addObject(deviceObject("card2", 0x10E6, 7, 0));
        const bool reported = processUntil([] { return !reports.empty(); });
        processFor(1500ms);
        const auto [out, err] = capture.finish();
        ASSERT_TRUE(reported);
        EXPECT_GE(discoveries(sim), 2u);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_THAT(reports[0].changes, ElementsAre(added(20, 7, 0, 0x10E6)));
        if (c.behindAtTheBound)
        {
            // Taken as the mapper said at the bound, with the line, and
            // looked for again later, when the mapper lists it.
            EXPECT_THAT(err, HasSubstr("[mpci_watch] the object mapper did "
                                       "not list " +
                                       endpointPath(20)));
        }
        else
        {
            EXPECT_THAT(err, Not(HasSubstr("did not list")));
        }
        uint64_t until = 0;
        EXPECT_EQ(mpci_get_timeout(&until), 0) << "a follow-up is left";
        mpci_unwatch();
        reports.clear();
        // Let the mapper catch up before the next simulator starts.
    }
}

// The mapper goes on listing the daemon's endpoints while the test holds
// its name and answers nothing: each Get of a re-discovery read property by
// property waits, as does a GetManagedObjects of the daemon.
Board unansweredEndpoints(bool perProperty = true)
{
    Board board = perProperty ? readPerProperty(twoControllers())
                              : twoControllers();
    board.unreal("mapperListsAbsent", true);
    return board;
}

TEST_F(ControllerWatchTest, AServiceBackIsReadOnceTheMapperHasReadIt)
{
    // The mapper reads a service that comes back before it lists its
    // objects again, here for longer than the settle time (well within ten
    // of them): a re-discovery right after the settle time would find no
    // endpoint and report nothing.
    Board board = readPerProperty(twoControllers());
    board.fixture["mapper"]["lagMs"] = 400;
    Simulator sim(board.fixture);
    ASSERT_EQ(registerQuietly(), MPCI_OK);
    ASSERT_EQ(mpci_watch(100, recordReport, nullptr), 0);
    Control control;

    OutputCapture quiet;
    control.leaveBus(mctpService, 0);
    ASSERT_TRUE(processUntil([] { return !reports.empty(); }));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].changes,
              (std::vector<MpciControllerChange>{removed(8, 3, 0, 0x10E2),
                                                 removed(9, 5, 1, 0x00E6)}));

    reports.clear();
    control.joinBus(mctpService);
    const bool reported = processUntil([] { return !reports.empty(); });
    const CapturedOutput lines = quiet.finish();
    ASSERT_TRUE(reported);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].changes,
              (std::vector<MpciControllerChange>{added(8, 3, 0, 0x10E2),
                                                 added(9, 5, 1, 0x00E6)}));
    // No "did not list" line: the mapper was waited for, not outrun.
    EXPECT_EQ(lines.err.find("did not list"), std::string::npos);
}

TEST_F(ControllerWatchTest, AServiceTheMapperReadsAfterTheBoundIsReportedBack)
{
    // The mapper reads the daemon that came back for longer than the
    // burst's bound (settle 100 ms, bound one second; the mapper lists the
    // daemon five seconds after it is back, so a slow re-discovery at the
    // bound still reads the old answers): the re-discovery at the bound
    // finds no endpoint. Its IntrospectionComplete then brings the
    // controllers back.
    struct Case
    {
        const char* what;
        uint32_t awayMs; // 0: until joined again
        std::vector<MpciControllerChange> atTheBound;
    };
    const std::vector<MpciControllerChange> bothRemoved = {
        removed(8, 3, 0, 0x10E2), removed(9, 5, 1, 0x00E6)};
    const std::vector<Case> cases = {
        {"the daemon away, then back", 0, {}},
        {"the daemon restarting within the settle time", 50, bothRemoved},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Board board = readPerProperty(twoControllers());
        board.fixture["mapper"]["lagMs"] = 5000;
        Simulator sim(board.fixture);
        ASSERT_EQ(registerQuietly(), MPCI_OK);
        ASSERT_EQ(mpci_watch(100, recordReport, nullptr), 0);
        Control control;
        OutputCapture quiet;
        control.leaveBus(mctpService, c.awayMs);
        if (c.awayMs == 0)
        {
            // The mapper forgets a service's objects with its name.
            ASSERT_TRUE(processUntil([] { return !reports.empty(); }));
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(reports[0].changes, bothRemoved);
            reports.clear();
            control.joinBus(mctpService);
        }
        const bool back = processUntil([] {
            return !reports.empty() && reports.back().count == 2;
        });
        processFor(300ms);
        quiet.finish();
        ASSERT_TRUE(back);
        std::vector<std::vector<MpciControllerChange>> seen;
        seen.reserve(reports.size());
        for (const Report& r : reports)
        {
            seen.push_back(r.changes);
        }
        std::vector<std::vector<MpciControllerChange>> expected;
        if (!c.atTheBound.empty())
        {
            expected.push_back(c.atTheBound);
        }
        expected.push_back({added(8, 3, 0, 0x10E2), added(9, 5, 1, 0x00E6)});
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(tableHex().substr(0, rxc430At8.size() + rxc320At9.size()),
                  rxc430At8 + rxc320At9);
        mpci_unwatch();
        reports.clear();
    }
}

TEST_F(ControllerWatchTest, ARegistrationAbandonsARediscoveryUnderWay)
{
    Simulator sim(unansweredEndpoints().fixture);
    ASSERT_EQ(registerQuietly(), MPCI_OK);
    ASSERT_EQ(mpci_watch(100, recordReport, nullptr), 0);
    sim.clearCalls();
    Control control;
    // The daemon's name ours, and unanswered: the re-discovery's Get waits.
    control.leaveBus(mctpService, 0);
    NameHolder daemon(mctpService);
    control.removeObject(smbiosService, devicePath("card0"));
    OutputCapture quiet;
    // The mapper answered; the first Get waits for the held name.
    ASSERT_TRUE(processUntil([&] { return discoveries(sim) >= 1; }));
    processFor(200ms);
    sd_bus_release_name(daemon.client.get(), mctpService);
    control.joinBus(mctpService);
    ASSERT_EQ(mpci_register(vendor, 0, ignoreFound, nullptr), MPCI_OK);
    processFor(800ms);
    quiet.finish();
    // Nothing of the abandoned run, and a pending burst dropped: no call of
    // the run is left waiting either.
    EXPECT_TRUE(reports.empty());
    uint64_t until = 0;
    EXPECT_EQ(mpci_get_timeout(&until), 0);

    // The watch goes on, against the new registration's table.
    EXPECT_EQ(tableHex().substr(0, rxc320At9.size()), rxc320At9);
    control.addObject(deviceObject("card0", 0x10E2, 3, 0));
    OutputCapture lines;
    EXPECT_TRUE(processUntil([] { return !reports.empty(); }));
    lines.finish();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_THAT(reports[0].changes, ElementsAre(added(8, 3, 0, 0x10E2)));
}

// A re-discovery that waits (on unansweredEndpoints()): the test takes
// the daemon's name and answers nothing, and a change starts a burst. Once
// the re-discovery listed the endpoints, its first Get waits for the name
// until the holder goes, when the bus answers it.
std::unique_ptr<NameHolder> holdRediscovery(Control& control,
                                            const Simulator& sim)
{
    control.leaveBus(mctpService, 0);
    auto daemon = std::make_unique<NameHolder>(mctpService);
    control.removeObject(smbiosService, devicePath("card0"));
    EXPECT_TRUE(processUntil([&] { return discoveries(sim) >= 1; }));
    processFor(200ms);
    return daemon;
}

TEST_F(ControllerWatchTest, AChangeDuringARediscoveryRunsOneMoreAfterIt)
{
    Simulator sim(unansweredEndpoints().fixture);
    ASSERT_EQ(registerQuietly(), MPCI_OK);
    ASSERT_EQ(mpci_watch(100, recordReport, nullptr), 0);
    sim.clearCalls();
    Control control;
    OutputCapture quiet;
    auto daemon = holdRediscovery(control, sim);

    // Its burst settles while the re-discovery waits, and waits too: for
    // ten settle times, nothing starts beside it.
    control.removeObject(smbiosService, devicePath("card1"));
    processFor(1000ms);
    const size_t whileWaiting = discoveries(sim);

    // Answered, the first one ends; then exactly one more runs.
    daemon.reset();
    const bool followed = processUntil([&] { return discoveries(sim) >= 2; });
    processFor(1000ms);
    quiet.finish();
    EXPECT_EQ(whileWaiting, 1u) << "a re-discovery started beside";
    ASSERT_TRUE(followed);
    EXPECT_EQ(discoveries(sim), 2u);
    // The first read the inventory before the second listed the endpoints.
    const std::string listEndpoints =
        std::string("GetSubTreePaths ") + endpointSubtree;
    const std::string listInventory =
        std::string("GetSubTreePaths ") + inventorySubtree;
    std::vector<std::string> lists;
    for (const auto& call : sim.calls())
    {
        const std::string what = describeCall(call);
        if (what == listEndpoints || what == listInventory)
        {
            lists.push_back(what);
        }
    }
    EXPECT_THAT(lists, ElementsAre(listEndpoints, listInventory, listEndpoints,
                                   listInventory));
}

TEST_F(ControllerWatchTest, UnwatchDuringARediscoveryLeavesNoCallWaiting)
{
    Simulator sim(unansweredEndpoints().fixture);
    ASSERT_EQ(registerQuietly(), MPCI_OK);
    ASSERT_EQ(mpci_watch(100, recordReport, nullptr), 0);
    sim.clearCalls();
    Control control;
    OutputCapture quiet;
    auto daemon = holdRediscovery(control, sim);
    // The waiting Get shows as sd-bus's call timeout.
    uint64_t until = 0;
    const int waiting = mpci_get_timeout(&until);

    const int unwatched = mpci_unwatch();
    const int left = mpci_get_timeout(&until);
    // The bus answers the Get now: nothing of the run goes on.
    daemon.reset();
    processFor(500ms);
    quiet.finish();
    EXPECT_EQ(waiting, 1);
    EXPECT_EQ(unwatched, 0);
    EXPECT_EQ(left, 0) << "a call is left waiting";
    EXPECT_EQ(discoveries(sim), 1u);
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(mpci_get_timeout(&until), 0);
}

TEST_F(ControllerWatchTest, ACallbackMayUnwatchOrSend)
{
    Board board = twoControllers();
    board.mctpEndpoint(9, {{"default", {{"echo", true}}}});
    Simulator sim(board.fixture);
    ASSERT_EQ(registerQuietly(), MPCI_OK);
    ASSERT_EQ(mpci_watch(100, recordReport, nullptr), 0);
    Control control;
    Completions::clear();
    Completions completions;
    onReport = [&] {
        EXPECT_EQ(completions.startAsync(9, {7, 7}, 8, 1, 1), 0);
        EXPECT_EQ(mpci_unwatch(), 0);
    };
    control.removeObject(mctpService, endpointPath(8));
    EXPECT_TRUE(processUntil([] {
        return !reports.empty() && !Completions::seen.empty();
    }));
    ASSERT_EQ(Completions::seen.size(), 1u);
    EXPECT_EQ(Completions::seen[0].status, 0);
    EXPECT_THAT(Completions::seen[0].response, ElementsAre(7, 7));
    Completions::clear();

    // Unwatched, the bus sends the connection nothing of these any more.
    sim.clearCalls();
    control.removeObject(mctpService, endpointPath(9));
    control.addObject(endpointObject(8, 3, 0));
    control.leaveBus(smbiosService, 50);
    sd_bus* const conn = libraryBus();
    processFor(300ms);
    sd_bus_flush(conn);
    uint64_t queued = 1;
    EXPECT_GE(sd_bus_get_n_queued_read(conn, &queued), 0);
    EXPECT_EQ(queued, 0u);
    pollfd socket{sd_bus_get_fd(conn), POLLIN, 0};
    EXPECT_EQ(::poll(&socket, 1, 200), 0) << "something reached the socket";
    uint64_t until = 0;
    EXPECT_EQ(mpci_get_timeout(&until), 0);
    EXPECT_EQ(discoveries(sim), 0u);
    EXPECT_EQ(reports.size(), 1u);
}

TEST_F(ControllerWatchTest, ACallbackMayRegisterAgain)
{
    Simulator sim(twoControllers().fixture);
    ASSERT_EQ(registerQuietly(), MPCI_OK);
    ASSERT_EQ(mpci_watch(100, recordReport, nullptr), 0);
    Control control;
    int status = -1;
    onReport = [&] {
        onReport = nullptr;
        // The table it found is the next comparison base.
        control.removeObject(smbiosService, devicePath("card1"));
        status = registerQuietly();
    };
    control.removeObject(mctpService, endpointPath(8));
    OutputCapture quiet;
    ASSERT_TRUE(processUntil([] { return !reports.empty(); }));
    EXPECT_EQ(status, MPCI_NO_CTRL);
    // The watch goes on, on the new connection.
    control.addObject(endpointObject(8, 3, 0));
    EXPECT_TRUE(processUntil([] { return reports.size() >= 2; }));
    processFor(300ms);
    quiet.finish();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_THAT(reports[0].changes, ElementsAre(removed(8, 3, 0, 0x10E2)));
    EXPECT_THAT(reports[1].changes, ElementsAre(added(8, 3, 0, 0x10E2)));
    EXPECT_EQ(reports[1].count, 1);
}

TEST_F(ControllerWatchTest, TheWatchDoesNotKeepAConnectionTheHostReplaced)
{
    Simulator sim(twoControllers().fixture);
    ASSERT_EQ(registerQuietly(), MPCI_OK);
    ASSERT_EQ(mpci_watch(100, recordReport, nullptr), 0);
    const std::string before = uniqueNameOf(libraryBus());
    // The host's own doing: the old connection goes with its last
    // reference, so the thread's default connection is a new one.
    connectLibrary();
    EXPECT_NE(uniqueNameOf(libraryBus()), before);
    // Watched again, on the new connection.
    ASSERT_EQ(mpci_watch(100, recordReport, nullptr), 0);
    Control control;
    control.removeObject(mctpService, endpointPath(8));
    OutputCapture quiet;
    EXPECT_TRUE(processUntil([] { return !reports.empty(); }));
    quiet.finish();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_THAT(reports[0].changes, ElementsAre(removed(8, 3, 0, 0x10E2)));
}

TEST_F(ControllerWatchTest, TheHostsLoopTurnsWhileAServiceIsSlow)
{
    Simulator sim(unansweredEndpoints(false).fixture);
    ASSERT_EQ(registerQuietly(), MPCI_OK);
    ASSERT_EQ(mpci_watch(50, recordReport, nullptr), 0);
    Control control;
    // Its name held, the daemon answers nothing: every Get waits.
    control.leaveBus(mctpService, 0);
    NameHolder daemon(mctpService);
    control.removeObject(smbiosService, devicePath("card0"));
    sim.clearCalls();

    // The loop keeps turning: the host's own timer comes every 20 ms.
    std::vector<uint64_t> turns;
    const auto note = [&] {
        turns.push_back(monotonicUs());
        return false;
    };
    OutputCapture quiet;
    if (onEventLoop)
    {
        sd_event* loop = nullptr;
        sd_event_default(&loop);
        sd_event_source* tick = nullptr;
        ASSERT_GE(sd_event_add_time_relative(
                      loop, &tick, CLOCK_MONOTONIC, 20000, 1000,
                      [](sd_event_source*, uint64_t, void*) { return 0; },
                      nullptr),
                  0);
        sd_event_source_set_enabled(tick, SD_EVENT_ON);
        const auto end = Clock::now() + 1500ms;
        while (Clock::now() < end)
        {
            note();
            sd_event_source_set_time_relative(tick, 20000);
            sd_event_source_set_enabled(tick, SD_EVENT_ONESHOT);
            sd_event_run(loop, 100000);
        }
        sd_event_source_disable_unref(tick);
        sd_event_unref(loop);
    }
    else
    {
        const auto end = Clock::now() + 1500ms;
        while (Clock::now() < end)
        {
            note();
            pollUntil([] { return false; }, 20ms);
        }
    }
    quiet.finish();
    sd_bus_release_name(daemon.client.get(), mctpService);
    control.joinBus(mctpService);

    // The re-discovery was under way: it read the inventory, while its
    // read of the daemon's objects waited.
    EXPECT_THAT(describeCalls(sim.calls()),
                ::testing::Contains(
                    std::string("GetManagedObjects ") + inventoryManager));
    EXPECT_TRUE(reports.empty());
    uint64_t longest = 0;
    for (size_t i = 1; i < turns.size(); ++i)
    {
        longest = std::max(longest, turns[i] - turns[i - 1]);
    }
    // A blocking re-discovery would hold one turn for sd-bus's 25 s call
    // timeout.
    EXPECT_LT(longest, 1000000u);
    mpci_unwatch();
    OutputCapture drain;
    processFor(200ms);
    drain.finish();
}

} // namespace
} // namespace mpci::test
