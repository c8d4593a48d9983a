// SPDX-License-Identifier: Apache-2.0
// mpci-sim's mapper against the real one: the same board, served once by
// mpci-sim with its own mapper and once by mpci-sim without it beside
// mapperx (phosphor-objmgr, built by scripts/build-mapperx), gives the same
// GetSubTreePaths answers, at load and after the services change.
#include "child_process.hpp"
#include "private_bus.hpp"
#include "real_mapper.hpp"
#include "signal_log.hpp"
#include "sim_client.hpp"
#include "simulator.hpp"
#include "temp_dir.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#ifndef MPCI_SOURCE_ROOT
#error "MPCI_SOURCE_ROOT must name the source tree"
#endif

namespace mpci::test
{

namespace
{

using nlohmann::json;
using namespace std::chrono_literals;

// Walks two buses through the same four stages and compares mapper answers after each one. A stage
// first applies its change to both buses, then polls until the endpoint subtree gives the expected
// answer, and only then takes a full set of answers from each mapper. The stages build on one
// another, so their order matters. The signal logs tell when a timeline has finished and when
// mapperx has introspected a service, and they are cleared before a change whose signals are
// awaited.
constexpr const char* pciDevice =
    "xyz.openbmc_project.Inventory.Decorator.PCIDevice";
constexpr const char* devices = "/xyz/openbmc_project/mctp/device";

// The example host reset, with an object no service serves.
json comparedBoard()
{
    // The third argument makes a parse error throw and the fourth lets the JSON contain comments.
    std::ifstream in(
        std::string(MPCI_SOURCE_ROOT) + "/examples/host_reset.json");
    json board = json::parse(in, nullptr, true, true);
    // An object with an empty interface map covers the case of a path that exists but offers
    // nothing to match; answers() queries it directly.
    board["objects"].push_back({{"service", mctpService},
                                {"path", "/xyz/openbmc_project/mctp/bare"},
                                {"interfaces", json::object()}});
    return board;
}

// The answers that discovery's queries and the root cases get.
json answers(SimClient& mapper)
{
    // Covers a trailing slash, the root spelled as "/", as "" and as "//", an inner path, a leaf
    // and a path that does not exist, since error cases must agree as well.
    const char* subtrees[] = {
        devices,
        "/xyz/openbmc_project/mctp/device/",
        "/xyz/openbmc_project/inventory/system/board/MainBoard",
        "/",
        "",
        "//",
        "/xyz/openbmc_project/mctp",
        "/xyz/openbmc_project/mctp/bare",
        "/xyz/openbmc_project/nothing",
    };
    // The empty list puts no interface filter on the query; the list with two names matches
    // objects that have either.
    const std::vector<std::vector<std::string>> interfaceLists = {
        {pciDevice},
        {"xyz.openbmc_project.Inventory.Item.AdditionalInformation"},
        {"xyz.openbmc_project.MCTP.PCIVendorDefined", pciDevice},
        {},
    };
    // Nine subtrees, four interface lists and two depths give 72 entries.
    json all = json::object();
    for (const char* subtree : subtrees)
    {
        for (const auto& interfaces : interfaceLists)
        {
            for (std::int32_t depth : {0, 1})
            {
                const CallResult result =
                    mapper.subTreePaths(subtree, depth, interfaces);
                // The query itself, dumped as text such as ["/",0,[]], is the key, so entries of
                // two runs pair up and a mismatch prints the query. A failed call is stored as its
                // error name and message, which makes errors part of the comparison.
                all[json({subtree, depth, interfaces}).dump()] =
                    result.ok() ? result.args
                                : json({result.error, result.message});
            }
        }
    }
    return all;
}

// Waits until the endpoint subtree answers `expected` (an array of paths,
// or null for "not known").
bool waitForEndpoints(SimClient& mapper, const json& expected)
{
    // The steady clock keeps the 30 second limit independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline)
    {
        const CallResult result = mapper.subTreePaths(devices, 0, {pciDevice});
        // A null `expected` accepts whichever error comes back. An array must match exactly, order
        // included.
        if (expected.is_null() ? !result.ok()
                               : result.ok() && result.args.at(0) == expected)
        {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

SimClient::Append text(const std::string& value)
{
    // The string is captured by value because the returned function runs after a temporary
    // argument may be gone.
    return [value](sd_bus_message* m) {
        return sd_bus_message_append(m, "s", value.c_str());
    };
}

// The changes made on both buses alike.
void resetHost(SimClient& bus, SignalLog& log)
{
    // Clearing first keeps a TimelineFinished from an earlier run from satisfying the wait below.
    log.clear();
    ASSERT_TRUE(bus.control("StartTimeline", text("host_reset")).ok());
    ASSERT_TRUE(log.wait([](const std::vector<Signal>& got) {
        return std::any_of(got.begin(), got.end(), [](const Signal& s) {
            return s.member == "TimelineFinished";
        });
    }));
}

// The log parameter is unused but needed to fit Stage::change.
void sendDaemonAway(SimClient& bus, SignalLog& /*log*/)
{
    const CallResult result = bus.control("LeaveBus", [](sd_bus_message* m) {
        return sd_bus_message_append(m, "su", mctpService, 0);
    });
    ASSERT_TRUE(result.ok()) << result.error;
}

void bringDaemonBack(SimClient& bus, SignalLog& log)
{
    // Forgets the IntrospectionComplete signals seen at startup, so the later wait for mctpService
    // can only be met by a new one.
    log.clear();
    ASSERT_TRUE(bus.control("JoinBus", text(mctpService)).ok());
}

TEST(SimRealMapperTest, TheSimulatedMapperAnswersAsTheRealOne)
{
    const json board = comparedBoard();
    Simulator simulated(board);
    SimClient simulatedMapper;

    // Declared before its users, so it is destroyed after the services, the client and mapperx
    // that connect to it.
    PrivateBus realBus;
    Simulator services(board, {.services = {mctpService, smbiosService},
                               .busAddress = realBus.address()});
    SimClient realMapper(realBus.address());
    // Subscribed before mapperx starts, so its first IntrospectionComplete signals are not missed.
    SignalLog realLog(
        realMapper.get(),
        {"type='signal',interface='xyz.openbmc_project.ObjectMapper.Private',"
         "member='IntrospectionComplete'",
         "type='signal',interface='org.mpci.Sim.Control',"
         "member='TimelineFinished'"});
    SignalLog simulatedLog(simulatedMapper.get(),
                           {"type='signal',interface='org.mpci.Sim.Control',"
                            "member='TimelineFinished'"});
    TempDir dir("mapperx");
    RealMapper mapperx(realBus.address(), dir.path() / "mapperx.log");
    // Comparing earlier would read a half-built tree. The mapper's own service and the control
    // service are awaited too, because queries on the root cover their objects as well.
    ASSERT_TRUE(realLog.wait([](const std::vector<Signal>& got) {
        return introspected(got, {mapperService, mctpService, smbiosService,
                                  controlService});
    })) << "mapperx did not introspect the bus: "
        << readFile(dir.path() / "mapperx.log");

    struct Stage
    {
        const char* name;
        // Changes both buses the same way; empty for the board as loaded.
        void (*change)(SimClient& bus, SignalLog& log);
        json endpoints; // what the endpoint subtree then answers
        // Set where the endpoint paths may be known before the rest of the service's tree is.
        bool waitForIntrospection = false;
    };
    // Paths are in string order, so 10 and 11 come before 8; the comparison in waitForEndpoints
    // depends on it.
    const json before = json::parse(R"(["/xyz/openbmc_project/mctp/device/10",
        "/xyz/openbmc_project/mctp/device/11",
        "/xyz/openbmc_project/mctp/device/8",
        "/xyz/openbmc_project/mctp/device/9"])");
    // The host reset replaces endpoint 11 with 12.
    const json after = json::parse(R"(["/xyz/openbmc_project/mctp/device/10",
        "/xyz/openbmc_project/mctp/device/12",
        "/xyz/openbmc_project/mctp/device/8",
        "/xyz/openbmc_project/mctp/device/9"])");
    // In the third stage nullptr becomes a JSON null, meaning that the query must fail. In the
    // first it is the missing change function.
    const std::vector<Stage> stages = {
        {"the board as loaded", nullptr, before},
        {"after the host reset", &resetHost, after},
        {"with the MCTP daemon off the bus", &sendDaemonAway, nullptr},
        {"with the MCTP daemon back", &bringDaemonBack, after, true},
    };
    for (const Stage& stage : stages)
    {
        SCOPED_TRACE(stage.name);
        if (stage.change)
        {
            stage.change(simulatedMapper, simulatedLog);
            stage.change(realMapper, realLog);
            // An ASSERT inside a change function only returns from that function, so its failure
            // has to be checked here to stop the test.
            ASSERT_FALSE(HasFatalFailure());
        }
        ASSERT_TRUE(waitForEndpoints(simulatedMapper, stage.endpoints));
        ASSERT_TRUE(waitForEndpoints(realMapper, stage.endpoints));
        if (stage.waitForIntrospection)
        {
            // The real mapper learns a returning service by introspecting
            // it, node by node.
            ASSERT_TRUE(realLog.wait([](const std::vector<Signal>& got) {
                return introspected(got, {mctpService});
            }));
        }
        const json simulatedAnswers = answers(simulatedMapper);
        const json realAnswers = answers(realMapper);
        // Both sets come from the same loops and so have the same keys. EXPECT lets the loop go
        // on, so one run reports each differing query.
        for (const auto& [query, real] : realAnswers.items())
        {
            EXPECT_EQ(simulatedAnswers.at(query), real) << query;
        }
    }
}

} // namespace
} // namespace mpci::test
