// SPDX-License-Identifier: Apache-2.0
// The watch's re-discovery, which reads each service with one
// GetManagedObjects, against the per-property discovery a registration
// makes, on the same boards served by mpci-sim on a private bus: the same
// records in the same order, the same outcome, and the same lines but for
// those of the calls the bulk read does not make.
#include "board.hpp"
#include "discovery/async_discovery.hpp"
#include "discovery/watch_rediscovery.hpp"
#include "library_lock.hpp"
#include "output_capture.hpp"
#include "simulator.hpp"

#include <systemd/sd-bus.h>

#include <sdbusplus/bus.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mpci
{

// Compared and printed by gtest.
inline bool operator==(const ControllerRecord& a, const ControllerRecord& b)
{
    // gtest finds this by argument-dependent lookup when it compares vectors of records, so it has
    // to stay in the namespace of ControllerRecord. A field left out here would go unchecked in
    // the tests below.
    return a.eid == b.eid && a.deviceId == b.deviceId && a.bus == b.bus &&
           a.device == b.device && a.function == b.function;
}

// The int casts print the byte fields as numbers, since a stream writes uint8_t as a character.
// std::hex stays set on the stream, so std::dec must follow before the place is written.
inline void PrintTo(const ControllerRecord& r, std::ostream* os)
{
    *os << "eid " << int{r.eid} << " device 0x" << std::hex << r.deviceId
        << std::dec << " at " << int{r.bus} << "." << int{r.device} << "."
        << int{r.function};
}

namespace test
{
namespace
{

using nlohmann::json;
constexpr uint16_t vendor = 0x1000;

// What one runner gave.
struct Result
{
    // Stays false when the run timed out as well as when it failed; the three lists are then
    // empty.
    bool succeeded = false;
    std::vector<ControllerRecord> records;
    std::vector<std::string> endpointPaths;
    std::vector<std::string> inventoryPaths;
    std::string err;
};

// Processes the connection until `done`, at most 30 s.
template <typename Done>
bool processUntil(sd_bus* conn, Done&& done)
{
    // The steady clock keeps a change of the system time from shortening or stretching the limit.
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done())
    {
        if (std::chrono::steady_clock::now() > end)
        {
            return false;
        }
        // 0 means nothing was left to process. Only then does the loop wait, at most 100000
        // microseconds, so that `done` and the deadline are looked at again every tenth of a
        // second even on a silent bus.
        if (sd_bus_process(conn, nullptr) == 0)
        {
            sd_bus_wait(conn, 100000);
        }
    }
    return true;
}

// Serves both runners, which offer the same discovery() accessors. It is called from their
// completion callbacks, while the runner still exists; the result outlives it.
template <typename Runner>
void take(Result& result, const Runner& run, bool succeeded)
{
    result.succeeded = succeeded;
    if (succeeded)
    {
        result.records = run.discovery().records();
        result.endpointPaths = run.discovery().endpointPaths();
        result.inventoryPaths = run.discovery().inventoryPaths();
    }
}

// What the completion callbacks reach through their void* context.
struct Ended
{
    bool done = false;
    Result result;
};

// `ended` is declared before the runner and so destroyed after it: the context pointer stays valid
// for as long as the runner lives.
Result perProperty(const BusHolder& bus, sd_bus* conn)
{
    Ended ended;
    OutputCapture capture;
    // The optional lets the runner be built under the lock and yet outlive the lock's scope.
    std::optional<AsyncDiscovery> run;
    {
        const auto lock = lockLibrary();
        run.emplace(
            bus, vendor,
            [](void* context, AsyncDiscovery& r, bool ok) {
            auto& e = *static_cast<Ended*>(context);
            take(e.result, r, ok);
            e.done = true;
            },
            &ended);
        // The lock covers construction and start only; it is released before processUntil drives
        // the connection.
        run->start();
    }
    // ASSERT_TRUE returns without a value and cannot be used in a function that returns one. After
    // a timeout the test goes on with a result that did not succeed.
    EXPECT_TRUE(processUntil(conn, [&] { return ended.done; }));
    // The capture ends only after the run, so the lines written while replies were processed are
    // in it.
    ended.result.err = capture.finish().err;
    return ended.result;
}

// Runs the bulk discovery the way perProperty runs the other, so the two results compare directly.
// `fallback` is the caller's and must outlive the call; the tests read from it which services were
// read property by property.
Result bulk(const BusHolder& bus, sd_bus* conn, PerPropertyServices& fallback)
{
    Ended ended;
    OutputCapture capture;
    std::optional<WatchRediscovery> run;
    {
        const auto lock = lockLibrary();
        run.emplace(
            bus, vendor, fallback,
            [](void* context, WatchRediscovery& r, bool ok) {
            auto& e = *static_cast<Ended*>(context);
            take(e.result, r, ok);
            e.done = true;
            },
            &ended);
        run->start();
    }
    EXPECT_TRUE(processUntil(conn, [&] { return ended.done; }));
    ended.result.err = capture.finish().err;
    return ended.result;
}

// The lines of `err` but those of the calls only the per-property
// discovery makes.
std::vector<std::string> discoveryLines(const std::string& err)
{
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
    {
        if (!line.starts_with("Failed to get property from ") &&
            !line.starts_with("Error getting managed objects: "))
        {
            lines.push_back(line);
        }
    }
    return lines;
}

// A random board: endpoints and inventory devices that qualify or not in
// every way discovery judges, at few places so that they collide, with
// duplicate paths, missing interfaces and properties, and values of each
// wrong type and of the spellings discovery accepts and refuses.
class RandomBoard
{
  public:
    // `hostile` is drawn from `random`, which works because `random` is declared first and members
    // are initialised in that order. Swapping the two declarations would use the generator before
    // it exists.
    explicit RandomBoard(uint32_t seed) : random(seed), hostile(chance(40)) {}

    // Each draw advances the one generator, so the order of the calls is part of what a seed
    // means: adding or moving a draw changes the boards of all seeds.
    json make()
    {
        Board board;
        const int endpoints = pick(0, 9);
        for (int i = 0; i < endpoints; ++i)
        {
            addEndpoint(board);
        }
        const int devices = pick(0, 9);
        for (int i = 0; i < devices; ++i)
        {
            addDevice(board);
        }
        return board.fixture;
    }

  private:
    int pick(int low, int high)
    {
        // Both ends are included: pick(0, 9) can give 0 and 9.
        return std::uniform_int_distribution<int>(low, high)(random);
    }

    bool chance(int percent)
    {
        return pick(1, 100) <= percent;
    }

    template <typename T>
    const T& oneOf(const std::vector<T>& values)
    {
        // `values` must not be empty, or the range would be 0 to -1. The reference may point into
        // a temporary list, so the caller has to copy it within the same expression, as addDevice
        // does.
        return values[static_cast<size_t>(pick(0, int(values.size()) - 1))];
    }

    // A hexadecimal text as the services write it, or one of the spellings
    // stoi takes or (on a hostile board) refuses, or a value of another
    // type, or none.
    json hexValue(unsigned good)
    {
        // Kinds 0 to 8 are the odd ones; 9 to 23, 15 draws of 24, give the usual spelling.
        int kind = pick(0, 23);
        // Kinds 6 and 7 are the texts stoi throws on. A board that is not hostile gets the usual
        // spelling in their place.
        if (!hostile && (kind == 6 || kind == 7))
        {
            kind = 9;
        }
        std::ostringstream hex;
        hex << std::hex << good;
        switch (kind)
        {
            case 0:
                return json(); // absent
            case 1:
                return {{"type", "u"}, {"value", good}};
            case 2:
                return text("");
            case 3:
                return text(hex.str()); // no 0x
            case 4:
                return text("0X" + hex.str());
            case 5:
                // stoi skips leading blanks and stops at the first character that is no digit: in
                // base 16, " 0x1000zz" reads as 0x1000.
                return text(" 0x" + hex.str() + "zz");
            case 6:
                // No digit at all: stoi throws std::invalid_argument.
                return text("zz");
            case 7:
                // 2 to the power of 32 does not fit an int: stoi throws std::out_of_range.
                return text("0x100000000");
            case 8:
                // stoi takes the sign, so 0x1000 becomes -4096 instead of being refused.
                return text("-0x" + hex.str());
            default:
                return text("0x" + hex.str());
        }
    }

    json byteValue(int good)
    {
        // On a hostile board each of the three odd kinds comes up once in 30 draws; otherwise the
        // fixed 3 selects the correct byte.
        const int kind = hostile ? pick(0, 29) : 3;
        if (kind == 0)
        {
            return json();
        }
        if (kind == 1)
        {
            return {{"type", "s"}, {"value", std::to_string(good)}};
        }
        if (kind == 2)
        {
            // The right number as a 16-bit D-Bus value, so only the type is wrong.
            return {{"type", "q"}, {"value", good}};
        }
        return byte(good);
    }

    std::string endpointPathOf()
    {
        const int kind = pick(0, 39);
        // The last part of this path is not a number. Other boards fall through to an ordinary
        // path.
        if (kind == 0 && hostile)
        {
            return "/xyz/openbmc_project/mctp/device/eid" +
                   std::to_string(pick(1, 3));
        }
        if (kind == 1)
        {
            // The subtree itself, and an object beside it: never listed.
            return chance(50) ? "/xyz/openbmc_project/mctp/device"
                              : "/xyz/openbmc_project/mctp/other/7";
        }
        if (kind == 2)
        {
            // One level deeper than an ordinary endpoint, below a number that may itself be on the
            // board.
            return endpointPath(pick(1, 4)) + "/" + std::to_string(pick(1, 9));
        }
        // Numbers above 255 are included on purpose of range: they do not fit in a byte.
        return endpointPath(pick(1, 300));
    }

    void addEndpoint(Board& board)
    {
        const std::string path = endpointPathOf();
        const unsigned vendorId = chance(75) ? vendor : 0x8086;
        json pci = json::object();
        json vendorIface = json::object();
        // Two buses and two devices make four places for up to nine endpoints, so several often
        // share one.
        put(pci, "Bus", byteValue(pick(1, 2)));
        put(pci, "Device", byteValue(pick(0, 1)));
        // One endpoint in five gets another function; 8 and 9 lie beyond the 0 to 7 that PCI
        // allows.
        put(pci, "Function", byteValue(chance(80) ? 0 : pick(1, 9)));
        put(vendorIface, "VendorID", hexValue(vendorId));
        json interfaces = json::object();
        if (chance(90))
        {
            interfaces[pciDeviceInterface] = pci;
        }
        if (chance(85))
        {
            interfaces[vendorDefinedInterface] = vendorIface;
        }
        // Added in any case, so the object has an interface even when both others are left out.
        // The EID is drawn apart from the number in the path.
        interfaces["xyz.openbmc_project.MCTP.Endpoint"] = {
            {"EID", byte(pick(1, 250))}};
        // Appending to a list keeps both objects when a path is drawn twice; a map keyed by path
        // would lose one.
        board.fixture["objects"].push_back({{"service", mctpService},
                                            {"path", path},
                                            {"interfaces", interfaces}});
    }

    void addDevice(Board& board)
    {
        // One device in ten sits at the subtree's own path.
        const std::string path =
            chance(10) ? std::string(inventorySubtree)
                       : devicePath("card" + std::to_string(pick(1, 30)));
        const unsigned vendorId = chance(80) ? vendor : 0x8086;
        const unsigned model = oneOf<unsigned>(
            {0x0017, 0x005d, 0x00e6, 0x10e2, 0x10e6, 0x1234, 0x0000});
        json info = json::object();
        put(info, "VendorId", hexValue(vendorId));
        put(info, "DeviceId", hexValue(model));
        put(info, "PcieBusNum", byteValue(pick(1, 2)));
        // The device number goes in the upper five bits, above a 3-bit function: device 1 is
        // written as 8, and matches an endpoint whose Device is 1.
        put(info, "PcieDeviceNum", byteValue(pick(0, 1) << 3));
        json interfaces = json::object();
        if (chance(90))
        {
            interfaces[additionalInfoInterface] = info;
        }
        interfaces["xyz.openbmc_project.Inventory.Item"] = {
            {"Present", {{"type", "b"}, {"value", true}}}};
        board.fixture["objects"].push_back({{"service", smbiosService},
                                            {"path", path},
                                            {"interfaces", interfaces}});
    }

    static void put(json& iface, const char* name, const json& value)
    {
        // A null stands for an absent property. Storing it would put an entry without a type or
        // value in the fixture.
        if (!value.is_null())
        {
            iface[name] = value;
        }
    }

    std::mt19937 random;
    // Whether the board may hold values that end discovery (a byte of
    // another type, a number stoi refuses): most boards that do fail.
    bool hostile;
};

class BulkRediscoveryTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_GE(sd_bus_open_system(&conn), 0);
        // Two references exist from here: std::false_type makes bus_t take over the one sd_bus_ref
        // adds, and `conn` keeps its own. TearDown releases one of each.
        bus = std::make_unique<sdbusplus::bus_t>(sd_bus_ref(conn),
                                                 std::false_type{});
    }

    void TearDown() override
    {
        bus.reset();
        sd_bus_unref(conn);
    }

    sd_bus* conn = nullptr;
    BusHolder bus;
};

TEST_F(BulkRediscoveryTest, RandomBoardsGiveWhatPerPropertyDiscoveryGives)
{
    // Counts boards with at least one record, not the records.
    size_t found = 0;
    size_t failed = 0;
    for (uint32_t seed = 1; seed <= 100; ++seed)
    {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const json fixture = RandomBoard(seed).make();
        // Both discoveries run against this one simulator, which goes away at the end of the
        // round, before the next board is served.
        Simulator sim(fixture, {.callLog = false});
        const Result expected = perProperty(bus, conn);
        PerPropertyServices fallback{};
        const Result got = bulk(bus, conn, fallback);
        // No service may have needed the fallback, or the comparison would set the per-property
        // read against itself.
        EXPECT_EQ(fallback, (PerPropertyServices{})) << got.err;
        // Ends the test at the first board whose outcomes differ, as comparing its lists would add
        // nothing; the fixture is printed to reproduce it.
        ASSERT_EQ(got.succeeded, expected.succeeded) << fixture.dump(1);
        EXPECT_EQ(got.records, expected.records) << fixture.dump(1);
        EXPECT_EQ(got.endpointPaths, expected.endpointPaths);
        EXPECT_EQ(got.inventoryPaths, expected.inventoryPaths);
        EXPECT_EQ(discoveryLines(got.err), discoveryLines(expected.err));
        found += expected.records.empty() ? 0 : 1;
        failed += expected.succeeded ? 0 : 1;
    }
    // The boards reach both ends: tables found, and discoveries that fail.
    EXPECT_GT(found, 5u);
    // Without these two limits the loop could pass on boards that are all empty or all succeed,
    // proving little.
    EXPECT_GT(failed, 5u);
}

TEST_F(BulkRediscoveryTest, AFailedReadIsReadPerPropertyWithTheSameResult)
{
    Board board;
    // Both cards match an endpoint by place, the second through 1 << 3 for device 1, but model
    // 0x1234 is not supported: one record is expected.
    board.endpoint(8, vendor, 3, 0, 0)
        .device("card1", vendor, 0x10e2, 3, 0)
        .endpoint(9, vendor, 5, 1, 0)
        .device("card2", vendor, 0x1234, 5, 1 << 3);
    // The lambda's scope ends the first simulator before the second one starts.
    const Result expected = [&] {
        Simulator sim(board.fixture, {.callLog = false});
        return perProperty(bus, conn);
    }();
    ASSERT_TRUE(expected.succeeded);
    ASSERT_EQ(expected.records.size(), 1u);
    // Set after the reference run, and for the inventory service only, so the endpoints are still
    // read in bulk.
    board.fixture["managerFaults"][smbiosService] = {
        {"error", "org.freedesktop.DBus.Error.UnknownObject"},
        {"message", "Unknown object '/xyz/openbmc_project/inventory'."}};
    Simulator sim(board.fixture, {.callLog = false});
    PerPropertyServices fallback{};
    const Result got = bulk(bus, conn, fallback);
    EXPECT_TRUE(got.succeeded);
    EXPECT_EQ(got.records, expected.records);
    // Only the second flag, the inventory's, is set: a failed bulk read of one service leaves the
    // other alone.
    EXPECT_EQ(fallback, (PerPropertyServices{false, true}));
    EXPECT_THAT(
        got.err,
        ::testing::HasSubstr(
            "[mpci_watch] GetManagedObjects of " + std::string(smbiosService) +
            " failed, reading it property by property: sd_bus_call: "
            "org.freedesktop.DBus.Error.UnknownObject: Unknown object "
            "'/xyz/openbmc_project/inventory'.\n"));
    // The unsupported model's line, from the inventory read per property.
    EXPECT_THAT(got.err,
                ::testing::HasSubstr("DeviceId[1234] is not support."));
}

} // namespace
} // namespace test
} // namespace mpci
