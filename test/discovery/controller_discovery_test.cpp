// SPDX-License-Identifier: Apache-2.0
// Discovery against the simulated BMC services on a private bus.
#include "mpci.h"

#include "board.hpp"
#include "library.hpp"
#include "output_capture.hpp"
#include "simulator.hpp"

#include <sdbusplus/exception.hpp>

#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mpci::test
{
namespace
{

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr uint16_t vendor = 0x1000;
constexpr unsigned rxc430 = 0x10E2;
constexpr unsigned rxc540 = 0x0017;

// What the mapper answers for the endpoint subtree of a board without
// endpoints: it does not know the subtree.
const std::string noEndpointsLine =
    "Error getting managed objects: sd_bus_call: "
    "xyz.openbmc_project.Common.Error.ResourceNotFound: The resource is not "
    "found.\n";

// Tells whether the endpoint query will find anything: with no path under endpointSubtree in the
// fixture the mapper reports an unknown subtree, and noEndpointsLine comes first on stderr. A path
// that is the subtree plus a bare slash counts too.
bool hasEndpoints(const Board& board)
{
    for (const auto& object : board.fixture.at("objects"))
    {
        if (object.at("path").get<std::string>().starts_with(endpointSubtree))
        {
            return true;
        }
    }
    return false;
}

// How a discovery call ended.
struct Outcome
{
    std::optional<uint8_t> count; // empty when an error left the call
    std::string error;            // what() of that error
    std::string errorKind;        // "invalid_argument", "out_of_range", ...
    std::string out;
    std::string err;
};

// Runs the whole discovery in the test's own process: discover() puts a board on the bus, calls
// prepareEidList and gathers how it ended, after which a test looks at the Outcome, at the global
// eidList and at calls(). eidList outlives both the call and the test, hence the clearing in
// SetUp.
class DiscoveryTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        connectLibrary();
        clearTable();
    }

    // Does not clear eidList, so records of an earlier call stay visible. Loops over cases call
    // clearTable() themselves; without it a case that finds nothing would still show the previous
    // case's record.
    Outcome discover(const Board& board, uint16_t vendorId = vendor)
    {
        sim.emplace(board.fixture);
        Outcome outcome;
        OutputCapture capture;
        try
        {
            outcome.count = prepareEidList(vendorId);
        }
        catch (const std::invalid_argument& e)
        {
            // The kind is kept beside the text because std::stoi reports both of its failures with
            // the same what(), plain "stoi".
            outcome.errorKind = "invalid_argument";
            outcome.error = e.what();
        }
        catch (const std::out_of_range& e)
        {
            outcome.errorKind = "out_of_range";
            outcome.error = e.what();
        }
        catch (const std::bad_variant_access& e)
        {
            outcome.errorKind = "bad_variant_access";
            outcome.error = e.what();
        }
        catch (const sdbusplus::exception::SdBusError& e)
        {
            outcome.errorKind = "SdBusError";
            outcome.error = e.what();
        }
        auto [out, err] = capture.finish();
        outcome.out = out;
        outcome.err = err;
        return outcome;
    }

    std::vector<std::string> calls()
    {
        return describeCalls(sim->calls());
    }

    std::optional<Simulator> sim;
};

// One endpoint and one inventory device at the same location (bus 3,
// device 0, function 0), vendor texts as given.
Board matchingPair(const json& endpointVendor, const json& deviceVendor)
{
    // Both sides give location 0x300 and the device ID is a supported one, so the vendor texts
    // alone decide whether a record is written. PcieDeviceNum 0 stands for device 0 and function 0
    // together.
    Board board;
    board.endpointAt(endpointPath(8), endpointVendor, byte(3), byte(0),
                     byte(0));
    board.deviceAt("card", deviceVendor, text("10e2"), byte(3), byte(0));
    return board;
}

// A vendor text goes through std::stoi in base 16, which skips leading blanks, takes a sign and a
// 0x prefix, and stops at the first character that is no hex digit.
TEST_F(DiscoveryTest, VendorTextsAreReadAsWholeHexNumbers)
{
    struct Case
    {
        std::string vendorText;
        bool matches;
    };
    // Requested vendor 0x123.
    const std::vector<Case> cases = {
        {"123", true},      {"0x123", true},  {"0X123", true}, {"000123", true},
        {"0x000123", true}, {"123g", true},   {" 123", true},  {"+0x123", true},
        {"0123xyz", true},  {"10123", false}, {"124", false},  {"-123", false},
        {"0x0", false},     {"1230", false},
    };
    for (const auto& side : {"endpoint", "inventory"})
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE(
                std::string(side) + " vendor text '" + c.vendorText + "'");
            const bool onEndpoint = std::string(side) == "endpoint";
            auto board =
                matchingPair(text(onEndpoint ? c.vendorText : "0x123"),
                             text(onEndpoint ? "0x123" : c.vendorText));
            clearTable();
            const auto outcome = discover(board, 0x123);
            ASSERT_TRUE(outcome.count) << outcome.error;
            EXPECT_EQ(*outcome.count, c.matches ? 1 : 0);
            EXPECT_EQ(outcome.err, "");
            EXPECT_EQ(tableHex(), (c.matches ? recordHex(8, 0x10e2, 0x123)
                                             : zeroRecordHex) +
                                      zeroRecordHex + zeroRecordHex +
                                      zeroRecordHex + zeroRecordHex);
        }
    }
}

// The text is turned into a number in base 16 before the lookup, so case, prefix and leading zeros
// make no difference. An ID outside the catalogue is printed as that number in hex, not as the
// original text.
TEST_F(DiscoveryTest, DeviceIdsAreLookedUpInTheCatalogueByValue)
{
    struct Case
    {
        std::string deviceText;
        uint8_t count;
        std::string err;
    };
    // "-1" becomes the int -1, whose 32 bits print as ffffffff. "0x110E2" has the low 16 bits of a
    // supported ID, 0x10E2, and must still be refused, so the lookup uses the full number. An
    // empty text is passed over before the conversion and prints nothing.
    const std::vector<Case> cases = {
        {"10e2", 1, ""},
        {"10E2", 1, ""},
        {"0x10E2", 1, ""},
        {"0x0017", 1, ""},
        {"5d", 1, ""},
        {"e6", 1, ""},
        {"10e6", 1, ""},
        {"10e3", 0, "DeviceId[10e3] is not support.\n"},
        {"0", 0, "DeviceId[0] is not support.\n"},
        {"-1", 0, "DeviceId[ffffffff] is not support.\n"},
        {"0x110E2", 0, "DeviceId[110e2] is not support.\n"},
        {"", 0, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE("device text '" + c.deviceText + "'");
        Board board;
        board.endpoint(8, vendor, 3, 0, 0);
        board.deviceAt("card", text("0x1000"), text(c.deviceText), byte(3),
                       byte(0));
        clearTable();
        const auto outcome = discover(board);
        ASSERT_TRUE(outcome.count) << outcome.error;
        EXPECT_EQ(*outcome.count, c.count);
        EXPECT_EQ(outcome.err, c.err);
        if (c.count == 1)
        {
            const auto id = std::stoi(c.deviceText, nullptr, 16);
            EXPECT_EQ(eidList[0].deviceId, id);
        }
    }
}

// The last path component is read with std::stoi in base 10 and its low eight bits become the EID.
TEST_F(DiscoveryTest, TheEidIsTheDecimalNumberEndingTheEndpointPath)
{
    struct Case
    {
        std::string lastComponent;
        uint8_t eid;
    };
    // 300 is 256 + 44 and so gives 44, and 256 gives 0. "0x10" stops at the x after reading 0,
    // "007" is not taken as octal, and "8abc" stops after the 8.
    const std::vector<Case> cases = {
        {"8", 8},    {"300", 44},  {"0x10", 0}, {"007", 7},
        {"8abc", 8}, {"255", 255}, {"256", 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE("last component '" + c.lastComponent + "'");
        Board board;
        board.endpointAt(std::string(endpointSubtree) + "/" + c.lastComponent,
                         text("0x1000"), byte(3), byte(0), byte(0));
        board.device("card", vendor, rxc430, 3, 0);
        clearTable();
        const auto outcome = discover(board);
        ASSERT_TRUE(outcome.count) << outcome.error;
        ASSERT_EQ(*outcome.count, 1);
        EXPECT_EQ(eidList[0].eid, c.eid);
    }
}

// Errors that end discovery at once; records written before stay.
TEST_F(DiscoveryTest, MalformedInputEndsTheCallWithItsError)
{
    struct Case
    {
        std::string name;
        std::function<void(Board&)> build;
        std::string errorKind;
        std::string error;
        std::string errStart; // what stderr holds first, if anything
    };
    const std::string wrongIndex = "std::get: wrong index for variant";
    // Apart from the last case, two things end the call: std::stoi on a text it cannot convert,
    // and std::get for a type the value does not hold. An empty string is treated by its place: as
    // a vendor or device ID it only skips the path, but as a bus, device or function number it is
    // the wrong type and throws.
    const std::vector<Case> cases =
        {
            {"endpoint path without a number",
             [](Board& b) {
        b.endpointAt(std::string(endpointSubtree) + "/abc", text("0x1000"),
                     byte(3), byte(0), byte(0));
             },
             "invalid_argument", "stoi", ""},
            {"endpoint number too large",
             [](Board& b) {
        b.endpointAt(std::string(endpointSubtree) + "/99999999999",
                     text("0x1000"), byte(3), byte(0), byte(0));
             },
             "out_of_range", "stoi", ""},
                            {"endpoint vendor text without digits",
                             [](Board& b) {
        b.endpointAt(endpointPath(8), text("zz"), byte(3), byte(0), byte(0));
                             },
                             "invalid_argument", "stoi", ""},
        {"endpoint vendor text too large",
         [](Board& b) {
        b.endpointAt(endpointPath(8), text("0x1FFFFFFFF"), byte(3), byte(0),
                     byte(0));
         },
         "out_of_range", "stoi", ""},
        {"inventory vendor text without digits",
         [](Board& b) {
        b.deviceAt("card", text("vendor"), text("10e2"), byte(3), byte(0));
         },
         "invalid_argument", "stoi", ""},
        {"device id text without digits",
         [](Board& b) {
        b.deviceAt("card", text("0x1000"), text("x10e2"), byte(3), byte(0));
         },
         "invalid_argument", "stoi", ""},
        {"endpoint vendor of type y",
         [](Board& b) {
        b.endpointAt(endpointPath(8), byte(16), byte(3), byte(0), byte(0));
         },
         "bad_variant_access", wrongIndex, ""},
        {"Bus of type q",
         [](Board& b) {
        // getProperty does not read type q and hands back an empty string without a word on
        // stderr; asking that value for a byte is what throws.
        b.endpointAt(endpointPath(8), text("0x1000"), typed("q", 3), byte(0),
                     byte(0));
         },
         "bad_variant_access", wrongIndex, ""},
        {"Device of type s",
         [](Board& b) {
        b.endpointAt(endpointPath(8), text("0x1000"), byte(3), text("0"),
                     byte(0));
         },
         "bad_variant_access", wrongIndex, ""},
        {"Function missing",
         [](Board& b) {
        // The failed read is reported first by getProperty, then its empty string makes std::get
        // throw, so there is both a line on stderr and an exception.
        b.endpointAt(endpointPath(8), text("0x1000"), byte(3), byte(0),
                     missing);
         },
         "bad_variant_access", wrongIndex,
         "Failed to get property from /xyz/openbmc_project/mctp/device/8: "},
        {"inventory vendor of type y",
         [](Board& b) {
        b.deviceAt("card", byte(0x10), text("10e2"), byte(3), byte(0));
         },
         "bad_variant_access", wrongIndex, ""},
        {"device id of type y",
         [](Board& b) {
        b.deviceAt("card", text("0x1000"), byte(0xe2), byte(3), byte(0));
         },
         "bad_variant_access", wrongIndex, ""},
        {"PcieBusNum of type u",
         [](Board& b) {
        b.deviceAt("card", text("0x1000"), text("10e2"), typed("u", 3),
                   byte(0));
         },
         "bad_variant_access", wrongIndex, ""},
        {"PcieDeviceNum read fails",
         [](Board& b) {
        b.deviceAt("card", text("0x1000"), text("10e2"), byte(3), failing());
         },
         "bad_variant_access", wrongIndex,
         "Failed to get property from "
         "/xyz/openbmc_project/inventory/system/board/MainBoard/card: "
         "sd_bus_call: org.freedesktop.DBus.Error.Failed: read failed\n"},
        {"endpoint path ending in a slash",
         [](Board& b) {
        b.unreal("mapperOrder", "fixture"); // only it lists such a path
        // With nothing after the slash std::stoi would report invalid_argument. SdBusError comes
        // instead, which shows that the vendor is read over D-Bus before the path is parsed for
        // its number.
        b.endpointAt(std::string(endpointSubtree) + "/", text("0x1000"),
                     byte(3), byte(0), byte(0));
         },
         "SdBusError",
         "sd_bus_message_new_method_call: org.freedesktop.DBus.Error.InvalidArgs: Invalid "
         "argument",
         ""},
        };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Board board;
        c.build(board);
        clearTable();
        const auto outcome = discover(board);
        EXPECT_FALSE(outcome.count);
        EXPECT_EQ(outcome.errorKind, c.errorKind);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_EQ(outcome.out, "");
        // Boards made only of inventory devices first go through a failed endpoint query, whose
        // line precedes whatever the case itself prints.
        const std::string mapperLine =
            hasEndpoints(board) ? "" : noEndpointsLine;
        if (c.errStart.empty())
        {
            EXPECT_EQ(outcome.err, mapperLine);
        }
        else
        {
            EXPECT_THAT(outcome.err, StartsWith(mapperLine + c.errStart));
        }
    }
}

TEST_F(DiscoveryTest, AnErrorStopsAtOnceAndKeepsTheRecordsWrittenBefore)
{
    // All three devices sit at the endpoint's location and their names sort in the order given
    // here, so "first" has its record before the text "xyz" stops the call.
    Board board;
    board.endpoint(8, vendor, 3, 0, 0);
    board.device("first", vendor, rxc430, 3, 0);
    board.deviceAt("second", text("0x1000"), text("xyz"), byte(3), byte(0));
    board.device("third", vendor, rxc430, 3, 0);

    const auto outcome = discover(board);
    EXPECT_EQ(outcome.errorKind, "invalid_argument");
    // The caller gets no count, yet the table has changed: a thrown error does not roll back the
    // record already written.
    EXPECT_EQ(tableHex(), recordHex(8, rxc430, vendor) + zeroRecordHex +
                              zeroRecordHex + zeroRecordHex + zeroRecordHex);
    // Nothing of "third" was asked for.
    for (const auto& call : calls())
    {
        EXPECT_THAT(call, ::testing::Not(HasSubstr("third")));
    }
}

// Properties that make discovery pass over one path and go on.
TEST_F(DiscoveryTest, UnreadableOrEmptyTextsSkipThePath)
{
    struct Case
    {
        std::string name;
        std::function<void(Board&)> build;
        std::string err;
    };
    const std::string endpointLine =
        "Failed to get property from /xyz/openbmc_project/mctp/device/9: ";
    const std::string deviceLine =
        "Failed to get property from "
        "/xyz/openbmc_project/inventory/system/board/MainBoard/bad: ";
    // In each case one object cannot be used and two good pairs remain. An ID that reads as an
    // empty string is skipped, whether it was empty, of an unread type or failed to read; of these
    // only the failed read prints a line.
    const std::vector<Case> cases =
        {
            {"endpoint vendor empty",
             [](Board& b) {
        b.endpointAt(endpointPath(9), text(""), byte(3), byte(0), byte(0));
             },
             ""},
            {"endpoint vendor of type q",
             [](Board& b) {
        b.endpointAt(endpointPath(9), typed("q", 0x1000), byte(3), byte(0),
                     byte(0));
             },
             ""},
                            {"endpoint vendor of type as",
                             [](Board& b) {
        b.endpointAt(endpointPath(9), typed("as", {"0x1000"}), byte(3), byte(0),
                     byte(0));
                             },
                             ""},
        {"endpoint vendor read fails",
         [](Board& b) {
        b.endpointAt(
            endpointPath(9),
            failing("org.freedesktop.DBus.Error.UnknownProperty", "no vendor"),
            byte(3), byte(0), byte(0));
         },
         endpointLine + "sd_bus_call: "
                        "org.freedesktop.DBus.Error.UnknownProperty: no "
                        "vendor\n"},
        {"inventory vendor empty",
         [](Board& b) {
        b.deviceAt("bad", text(""), text("10e2"), byte(3), byte(0));
         },
         ""},
        {"inventory vendor missing",
         [](Board& b) {
        b.deviceAt("bad", missing, text("10e2"), byte(3), byte(0));
         },
         deviceLine},
        {"device id empty",
         [](Board& b) {
        b.deviceAt("bad", text("0x1000"), text(""), byte(3), byte(0));
         },
         ""},
        {"device id of type b",
         [](Board& b) {
        b.deviceAt("bad", text("0x1000"), typed("b", true), byte(3), byte(0));
         },
         ""},
        {"device id read fails",
         [](Board& b) {
        b.deviceAt("bad", text("0x1000"), failing(), byte(3), byte(0));
         },
         deviceLine +
             "sd_bus_call: org.freedesktop.DBus.Error.Failed: read failed\n"},
        {"another vendor's endpoint at the device's location",
         [](Board& b) { b.endpoint(9, 0x1001, 3, 0, 0); }, ""},
        {"another vendor's device",
         [](Board& b) { b.device("bad", 0x1001, rxc430, 3, 0); }, ""},
        {"a supported device at a location with no endpoint",
         [](Board& b) { b.device("bad", vendor, rxc430, 7, 0); }, ""},
        };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A bad endpoint stands between two good ones at the good device's
        // location, a bad device before the good ones: taking it would
        // change the table.
        Board board;
        board.endpoint(8, vendor, 3, 0, 0);
        c.build(board);
        board.endpoint(7, vendor, 5, 0, 0);
        board.device("good", vendor, rxc430, 3, 0);
        board.device("good2", vendor, rxc540, 5, 0);
        clearTable();
        const auto outcome = discover(board);
        ASSERT_TRUE(outcome.count) << outcome.error;
        EXPECT_EQ(*outcome.count, 2);
        // Records follow the inventory, so endpoint 8 comes before endpoint 7. Had a bad endpoint
        // 9 at bus 3 been taken, it would have replaced 8 in the first record.
        EXPECT_EQ(tableHex(),
                  recordHex(8, rxc430, vendor) + recordHex(7, rxc540, vendor) +
                      zeroRecordHex + zeroRecordHex + zeroRecordHex);
        // A complete expected line ends in a newline and is compared exactly; one cut short is
        // compared as a beginning. Checking for empty first matters because back() on an empty
        // string is undefined.
        if (c.err.empty() || c.err.back() == '\n')
        {
            EXPECT_EQ(outcome.err, c.err);
        }
        else
        {
            EXPECT_THAT(outcome.err, StartsWith(c.err));
        }
    }
}

// Endpoint and device meet on one number: bus << 8 | device << 3 | function on the endpoint's
// side, bus << 8 | PcieDeviceNum on the inventory's. The parts are not limited to their bit widths
// before they are joined.
TEST_F(DiscoveryTest, LocationsJoinEndpointsAndDevicesWithoutMasking)
{
    struct Case
    {
        std::string name;
        int bus, device, function; // endpoint
        int busNum, deviceNum;     // inventory device
        bool matches;
    };
    // Device 3, function 5 is 0x1D, so both sides give 0x121D. Device 33 shifts to 0x108, and its
    // top bit falls on the bit that bus 1 already sets; the OR gives 0x108, equal to bus 1 with
    // 0x08, whereas a sum would give 0x208. Function 9 is 0x09, the same as device 1, function 1.
    const std::vector<Case> cases = {
        {"bus, device and function", 0x12, 3, 5, 0x12, (3 << 3) | 5, true},
        {"function 7 is the low three bits", 1, 0, 7, 1, 7, true},
        {"device above 31 spills into the bus byte", 1, 33, 0, 1, 0x08, true},
        {"function above 7 spills into the device bits", 0, 0, 9, 0, 0x09,
         true},
        {"different bus", 1, 0, 0, 2, 0, false},
        {"different function", 1, 0, 1, 1, 2, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Board board;
        board.endpoint(8, vendor, c.bus, c.device, c.function);
        board.device("card", vendor, rxc430, c.busNum, c.deviceNum);
        clearTable();
        const auto outcome = discover(board);
        ASSERT_TRUE(outcome.count) << outcome.error;
        EXPECT_EQ(*outcome.count, c.matches ? 1 : 0);
    }
}

// A later endpoint of the requested vendor overwrites the EID stored for the same location.
// Endpoints of another vendor are dropped before their location is stored, so endpoint 10 has no
// influence.
TEST_F(DiscoveryTest, TheLastEndpointAtALocationWins)
{
    Board board;
    board.endpoint(8, vendor, 3, 0, 0);
    board.endpoint(9, vendor, 3, 0, 0);
    board.endpoint(10, 0x1001, 3, 0, 0); // another vendor: not mapped
    board.device("card", vendor, rxc430, 3, 0);
    const auto outcome = discover(board);
    ASSERT_EQ(outcome.count, 1);
    EXPECT_EQ(eidList[0].eid, 9);
}

// One endpoint can serve several devices: "a" and "a_again" share bus 5 and both get EID 20.
// Nothing sorts or merges the records.
TEST_F(DiscoveryTest, RecordsFollowInventoryOrderAndRepeatsAreKept)
{
    Board board;
    // A real mapper sorts its reply; this one answers in fixture order, to
    // show that the records follow whatever order the mapper gives.
    board.unreal("mapperOrder", "fixture");
    board.endpoint(20, vendor, 5, 0, 0);
    board.endpoint(21, vendor, 6, 0, 0);
    board.device("b", vendor, rxc540, 6, 0);
    board.device("a", vendor, rxc430, 5, 0);
    board.device("a_again", vendor, 0x10E6, 5, 0);
    const auto outcome = discover(board);
    ASSERT_EQ(outcome.count, 3);
    EXPECT_EQ(tableHex(),
              recordHex(21, rxc540, vendor) + recordHex(20, rxc430, vendor) +
                  recordHex(20, 0x10E6, vendor) + zeroRecordHex +
                  zeroRecordHex);
}

// The whole endpoint phase runs before the inventory phase, since a device can only be given an
// EID once the endpoint locations are known. A path is left as soon as a property rules it out,
// which saves the remaining bus calls.
TEST_F(DiscoveryTest, EveryPhaseRunsInItsFixedOrder)
{
    Board board;
    board.endpoint(8, vendor, 3, 0, 0);
    board.endpoint(9, 0x1001, 4, 0, 0);
    board.device("card", vendor, rxc430, 3, 0);
    board.device("nic", 0x8086, 0x1521, 2, 0);
    board.device("unsupported", vendor, 0x1234, 4, 0);
    const auto outcome = discover(board);
    ASSERT_EQ(outcome.count, 1);
    const auto ep8 = endpointPath(8);
    const auto ep9 = endpointPath(9);
    const auto card = devicePath("card");
    const auto nic = devicePath("nic");
    const auto unsupported = devicePath("unsupported");
    // Endpoint 9 and "nic" have another vendor, so nothing after their vendor property is read.
    // "unsupported" gets as far as its device ID and is dropped there, before its location is
    // asked for. Of the devices, only "card" is read in full.
    EXPECT_THAT(
        calls(),
        ElementsAre(
            "GetSubTreePaths /xyz/openbmc_project/mctp/device",
            "Get " + ep8 + " VendorID", "Get " + ep8 + " Bus",
            "Get " + ep8 + " Device", "Get " + ep8 + " Function",
            "Get " + ep9 + " VendorID",
            "GetSubTreePaths " + std::string(inventorySubtree),
            "Get " + card + " VendorId", "Get " + card + " DeviceId",
            "Get " + card + " PcieBusNum", "Get " + card + " PcieDeviceNum",
            "Get " + nic + " VendorId", "Get " + unsupported + " VendorId",
            "Get " + unsupported + " DeviceId"));
    EXPECT_EQ(outcome.err, "DeviceId[1234] is not support.\n");

    // The queries name the services, interfaces and arguments they must.
    const auto log = sim->calls();
    EXPECT_EQ(log[0].at("service"), mapperService);
    EXPECT_EQ(log[0].at("path"), "/xyz/openbmc_project/object_mapper");
    EXPECT_EQ(log[0].at("interface"), "xyz.openbmc_project.ObjectMapper");
    EXPECT_EQ(log[0].at("args"),
              json({endpointSubtree, 0, {pciDeviceInterface}}));
    EXPECT_EQ(log[6].at("args"),
              json({inventorySubtree, 0, {additionalInfoInterface}}));
    EXPECT_EQ(log[1].at("service"), mctpService);
    EXPECT_EQ(log[1].at("interface"), "org.freedesktop.DBus.Properties");
    // D-Bus names are case-sensitive: endpoints have VendorID, inventory objects VendorId.
    EXPECT_EQ(log[1].at("args"), json({vendorDefinedInterface, "VendorID"}));
    EXPECT_EQ(log[2].at("args"), json({pciDeviceInterface, "Bus"}));
    EXPECT_EQ(log[7].at("service"), smbiosService);
    EXPECT_EQ(log[7].at("args"), json({additionalInfoInterface, "VendorId"}));
}

// An empty endpoint phase does not end discovery. "card" is read in full and then finds no
// endpoint at its location, which prints nothing, while the unsupported ID still gets its line.
TEST_F(DiscoveryTest, WithoutEndpointsTheInventoryIsStillRead)
{
    Board board;
    board.device("card", vendor, rxc430, 3, 0);
    board.device("unsupported", vendor, 0xBEEF, 4, 0);
    const auto outcome = discover(board);
    ASSERT_EQ(outcome.count, 0);
    const auto card = devicePath("card");
    EXPECT_THAT(
        calls(),
        ElementsAre("GetSubTreePaths /xyz/openbmc_project/mctp/device",
                    "GetSubTreePaths " + std::string(inventorySubtree),
                    "Get " + card + " VendorId", "Get " + card + " DeviceId",
                    "Get " + card + " PcieBusNum",
                    "Get " + card + " PcieDeviceNum",
                    "Get " + devicePath("unsupported") + " VendorId",
                    "Get " + devicePath("unsupported") + " DeviceId"));
    EXPECT_EQ(outcome.err,
              noEndpointsLine + "DeviceId[beef] is not support.\n");
    EXPECT_EQ(tableHex(), zeroRecordHex + zeroRecordHex + zeroRecordHex +
                              zeroRecordHex + zeroRecordHex);
}

TEST_F(DiscoveryTest, WithoutInventoryNoDevicePropertyIsRead)
{
    Board board;
    board.endpoint(8, vendor, 3, 0, 0);
    const auto outcome = discover(board);
    ASSERT_EQ(outcome.count, 0);
    const auto log = calls();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "GetSubTreePaths " + std::string(inventorySubtree));
}

// A failed query counts as a query without results: discovery goes on and returns 0 instead of
// throwing. One failed phase is enough to leave nothing to join.
TEST_F(DiscoveryTest, MapperFailuresLeaveTheirPhaseEmpty)
{
    struct Case
    {
        std::string name;
        std::function<void(Board&)> build;
        std::vector<std::string> errLines; // line beginnings, in order
        uint8_t count;
    };
    const std::string lead = "Error getting managed objects: ";
    // Without a mapper both queries fail, and the two lines show that the first failure did not
    // stop the second query.
    const std::vector<Case>
        cases =
            {
                {"endpoint query gets an error reply",
                 [](Board& b) {
        b.mapperFault(endpointSubtree,
                      {{"error", "org.freedesktop.DBus.Error.Failed"},
                       {"message", "mapper down"}});
                 },
                 {lead +
                  "sd_bus_call: org.freedesktop.DBus.Error.Failed: mapper down"},
                 0},
                {"inventory query gets a string instead of paths",
                 [](Board& b) {
        b.mapperFault(inventorySubtree, {{"reply", text("not an array")}});
                 },
                 {lead +
                  "sd_bus_message_enter_container emplace_back_container"},
                 0},
        {"no object mapper on the bus",
         [](Board& b) { b.absent(mapperService); },
         {lead + "sd_bus_call: org.freedesktop.DBus.Error.ServiceUnknown",
          lead + "sd_bus_call: org.freedesktop.DBus.Error.ServiceUnknown"},
         0},
        };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Board board;
        board.endpoint(8, vendor, 3, 0, 0);
        board.device("card", vendor, rxc430, 3, 0);
        c.build(board);
        clearTable();
        const auto outcome = discover(board);
        ASSERT_TRUE(outcome.count) << outcome.error;
        EXPECT_EQ(*outcome.count, c.count);
        std::vector<std::string> lines;
        std::string line;
        for (char ch : outcome.err)
        {
            if (ch == '\n')
            {
                lines.push_back(line);
                line.clear();
            }
            else
            {
                line += ch;
            }
        }
        ASSERT_EQ(lines.size(), c.errLines.size()) << outcome.err;
        for (size_t i = 0; i < lines.size(); ++i)
        {
            EXPECT_THAT(lines[i], StartsWith(c.errLines[i]));
        }
    }
}

// A failed vendor read skips only that device, so the second one is still asked for and gets a
// line of its own.
TEST_F(DiscoveryTest, WithoutTheSmbiosServiceEveryDeviceIsPassedOver)
{
    Board board;
    board.endpoint(8, vendor, 3, 0, 0);
    board.device("one", vendor, rxc430, 3, 0);
    board.device("two", vendor, rxc430, 3, 0);
    board.absent(smbiosService);
    // A mapper that still lists the objects of the service that left (a
    // real one forgets them), to reach the failing property reads.
    board.unreal("mapperListsAbsent", true);
    const auto outcome = discover(board);
    ASSERT_EQ(outcome.count, 0);
    const std::string lead = "Failed to get property from ";
    // MatchesRegex has to cover all of stderr, so no other lines may appear; the pattern for the
    // bus's own wording excludes newlines and cannot swallow a second line.
    EXPECT_THAT(
        outcome.err,
        ::testing::MatchesRegex(
            lead + devicePath("one") +
            ": sd_bus_call: org.freedesktop.DBus.Error.ServiceUnknown: [^\n]*\n" +
            lead + devicePath("two") +
            ": sd_bus_call: org.freedesktop.DBus.Error.ServiceUnknown: "
            "[^\n]*\n"));
}

// Eight pairs, EIDs 10 to 17 on buses 1 to 8, qualify for a table of five. The first five are
// stored and the return value stays at 5, so a caller can use it as the number of valid records;
// the other 8 - 5 = 3 appear only in the message.
TEST_F(DiscoveryTest, MoreThanFiveControllersFillTheTableAndAreCounted)
{
    Board board;
    for (int i = 0; i < 8; ++i)
    {
        board.endpoint(10 + i, vendor, i + 1, 0, 0);
    }
    for (int i = 0; i < 8; ++i)
    {
        board.device("card" + std::to_string(i), vendor, rxc430, i + 1, 0);
    }
    const auto outcome = discover(board);
    ASSERT_EQ(outcome.count, 5);
    EXPECT_EQ(tableHex(),
              recordHex(10, rxc430, vendor) + recordHex(11, rxc430, vendor) +
                  recordHex(12, rxc430, vendor) +
                  recordHex(13, rxc430, vendor) +
                  recordHex(14, rxc430, vendor));
    EXPECT_EQ(outcome.err, "[prepareEidList] 3 qualifying controllers left "
                           "out: the table holds 5\n");
    // The devices past the table are still read in full.
    const auto log = calls();
    EXPECT_EQ(log.back(), "Get " + devicePath("card7") + " PcieDeviceNum");
}

// The boundary case: a full table with nothing left over must not print the message about
// controllers left out.
TEST_F(DiscoveryTest, ExactlyFiveControllersPrintNothing)
{
    Board board;
    for (int i = 0; i < 5; ++i)
    {
        board.endpoint(10 + i, vendor, i + 1, 0, 0);
        board.device("card" + std::to_string(i), vendor, rxc430, i + 1, 0);
    }
    const auto outcome = discover(board);
    ASSERT_EQ(outcome.count, 5);
    EXPECT_EQ(outcome.err, "");
}

// A call writes from the first record on and does not clear the rest. After three and then two
// controllers the third record still has EID 12 from the first call, so only the records below the
// returned count belong to the latest call.
TEST_F(DiscoveryTest, ALaterCallRewritesOnlyTheRecordsItFinds)
{
    Board three;
    for (int i = 0; i < 3; ++i)
    {
        three.endpoint(10 + i, vendor, i + 1, 0, 0);
        three.device("card" + std::to_string(i), vendor, rxc430, i + 1, 0);
    }
    ASSERT_EQ(discover(three).count, 3);

    Board two;
    two.endpoint(30, vendor, 1, 0, 0);
    two.endpoint(31, vendor, 2, 0, 0);
    two.device("x", vendor, rxc540, 1, 0);
    two.device("y", vendor, rxc540, 2, 0);
    ASSERT_EQ(discover(two).count, 2);
    EXPECT_EQ(tableHex(),
              recordHex(30, rxc540, vendor) + recordHex(31, rxc540, vendor) +
                  recordHex(12, rxc430, vendor) + zeroRecordHex +
                  zeroRecordHex);
}

// Discovery assigns single members and does not overwrite a whole record, so bytes it has no value
// for keep what was there.
TEST_F(DiscoveryTest, ReservedBytesWrittenByTheConsumerStay)
{
    auto* bytes = reinterpret_cast<uint8_t*>(eidList);
    std::memset(bytes, 0xAA, sizeof(eidList));
    Board board;
    board.endpoint(8, vendor, 3, 0, 0);
    board.device("card", vendor, rxc430, 3, 0);
    ASSERT_EQ(discover(board).count, 1);
    // A record is 22 bytes, which is 44 hex digits, and a newline makes 45 characters. 08 is the
    // EID and e210 is device ID 0x10E2 with its low byte first; the bytes still showing aa were
    // not written.
    EXPECT_EQ(tableHex().substr(0, 45),
              "08aaaaaa01000000aaaaaaaae21000100000aaaaaaaa\n");
    // The second record starts at character 45; no controller was found for it, so it is untouched
    // to the last byte.
    EXPECT_EQ(tableHex().substr(45, 45), std::string(44, 'a') + "\n");
}

// The line is printed through std::cerr in hex. The caller's uppercase setting is honoured, which
// gives ABC, and the switch to hex must not outlast the call: a leftover would print the following
// 255 as FF.
TEST_F(DiscoveryTest, TheUnsupportedLineLeavesStandardErrorsFormatting)
{
    Board board;
    board.device("unsupported", vendor, 0xABC, 4, 0);
    // discover() ends its capture before returning, so the later output of 255 needs a capture of
    // its own here.
    sim.emplace(board.fixture);
    OutputCapture capture;
    std::cerr << std::uppercase;
    const auto count = prepareEidList(vendor);
    std::cerr << 255 << "\n";
    // std::cerr is shared by the whole process, and other tests expect lower-case hex such as
    // ffffffff.
    std::cerr << std::nouppercase;
    const auto [out, err] = capture.finish();
    EXPECT_EQ(count, 0);
    EXPECT_EQ(err, noEndpointsLine + "DeviceId[ABC] is not support.\n255\n");
}

// Needs no bus, hence no fixture class. ElementsAreArray compares position by position, so the
// rising order of the device IDs is part of the check.
TEST(Catalogue, HoldsTheFiveSupportedModelsInOrder)
{
    const std::vector<std::pair<const int, std::string>> expected = {
        {0x0017, "RXC540"}, {0x005D, "RXC210"},  {0x00E6, "RXC320A"},
        {0x10E2, "RXC430"}, {0x10E6, "RXC320B"},
    };
    EXPECT_THAT(vtqxDeviceId, ElementsAreArray(expected));
}

} // namespace
} // namespace mpci::test
