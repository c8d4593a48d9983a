// SPDX-License-Identifier: Apache-2.0
// The discovery step machine on its own: the answers come from a table in
// the test, not from a bus, so every rule of the join, of reading the
// numbers and of the order of the queries is checked directly.
#include "mpci.h"

#include "discovery/discovery_steps.hpp"
#include "harness/cerr_capture.hpp"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mpci
{

// The ElementsAre matchers compare records with this operator. It sits in mpci itself, outside the
// unnamed namespace below, because argument-dependent lookup from inside gmock searches the
// namespace of ControllerRecord and would not see it there.
bool operator==(const ControllerRecord& a, const ControllerRecord& b)
{
    return a.eid == b.eid && a.deviceId == b.deviceId && a.bus == b.bus &&
           a.device == b.device && a.function == b.function;
}

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages. int{} keeps
// byte-sized fields from printing as characters. std::hex stays in force after the device ID, so
// the location is hexadecimal too, and std::dec then resets the stream: {8, 0x10e2, 0x3a, 2, 1}
// prints as "{eid 8, device ID 0x10e2, at 3a:2.1}".
void PrintTo(const ControllerRecord& r, std::ostream* os)
{
    *os << "{eid " << int{r.eid} << ", device ID 0x" << std::hex << r.deviceId
        << ", at " << int{r.bus} << ":" << int{r.device} << "."
        << int{r.function} << std::dec << "}";
}

namespace
{

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The vendor discover() asks for by default. The default texts "0x1d5f" and "1d5f" below both read
// as this number, so an untouched endpoint or device passes the vendor check.
constexpr uint16_t vendor = 0x1D5F;
// Ends in a slash so that a name can be appended directly; the subtree in the path query has no
// slash at the end.
const std::string endpointRoot = "/xyz/openbmc_project/mctp/device/";
const std::string inventoryRoot =
    "/xyz/openbmc_project/inventory/system/board/MainBoard/";

// One endpoint object of the MCTP daemon, as its properties read.
struct Endpoint
{
    // The helpers and cases fill this struct by position, so the order of the members matters. A
    // short list such as {path, vendor} leaves the location at 0:0.0.
    std::string path;
    // The properties are PropertyValue rather than plain types so that a failure case can store
    // the wrong alternative, for example a byte where text is expected.
    PropertyValue vendorId = std::string("0x1d5f");
    PropertyValue bus = uint8_t{0};
    PropertyValue device = uint8_t{0};
    PropertyValue function = uint8_t{0};
};

// One inventory device of the SMBIOS service.
struct Device
{
    std::string path;
    // Written without the 0x prefix that the endpoint's default has, so ordinary cases also show
    // that the two spellings give the same vendor.
    PropertyValue vendorId = std::string("1d5f");
    PropertyValue deviceId = std::string("10e2");
    PropertyValue busNum = uint8_t{0};
    // Device and function packed in one byte: 0x11 is (2 << 3) | 1, so device 2, function 1.
    PropertyValue deviceNum = uint8_t{0};
};

// Nothing is range checked here, which lets the join cases pass device 33 or function 9. The EID
// goes only into the path, as decimal text, because the discovery has to read it back from there.
Endpoint endpoint(int eid, uint8_t bus, uint8_t device, uint8_t function)
{
    return {endpointRoot + std::to_string(eid), std::string("0x1d5f"), bus,
            device, function};
}

// deviceNum is the packed byte, not the bare device number that endpoint() takes: device 2,
// function 0 is 2 there and 0x10 here.
Device inventory(const std::string& name, const std::string& deviceId,
                 uint8_t bus, uint8_t deviceNum)
{
    return {inventoryRoot + name, std::string("1d5f"), deviceId, bus,
            deviceNum};
}

using mpci::test::CerrCapture;

// What one discovery asked and found.
struct Run
{
    // "paths <subtree> <interface>" or "<service> <path> <property>".
    std::vector<std::string> queries;
    // In the order the discovery found them; the tests compare that order as well.
    std::vector<ControllerRecord> records;
    std::string err;
};

// Runs a discovery to its end on these answers. A property the table does
// not hold reads as the empty string, as a failed read does.
Run discover(const std::vector<Endpoint>& endpoints,
             const std::vector<Device>& devices, uint16_t vendorId = vendor)
{
    // Endpoints and devices share this table, keyed by object path and property name. If two
    // objects had the same path, the later one's values would replace the earlier one's.
    std::map<std::pair<std::string, std::string>, PropertyValue> values;
    std::vector<std::string> endpointPaths;
    std::vector<std::string> devicePaths;
    for (const auto& e : endpoints)
    {
        endpointPaths.push_back(e.path);
        // The spelling differs between the two services: VendorID on an endpoint, VendorId on an
        // inventory device. The lookup is case-sensitive, so a mix-up would be answered with an
        // empty string.
        values[{e.path, "VendorID"}] = e.vendorId;
        values[{e.path, "Bus"}] = e.bus;
        values[{e.path, "Device"}] = e.device;
        values[{e.path, "Function"}] = e.function;
    }
    for (const auto& d : devices)
    {
        devicePaths.push_back(d.path);
        values[{d.path, "VendorId"}] = d.vendorId;
        values[{d.path, "DeviceId"}] = d.deviceId;
        // The inventory gives a location in two properties where an endpoint uses three, so the
        // discovery has to unpack or pack one side before it can compare them.
        values[{d.path, "PcieBusNum"}] = d.busNum;
        values[{d.path, "PcieDeviceNum"}] = d.deviceNum;
    }

    Run run;
    // Declared before the loop so that messages written while answers are accepted end up in
    // Run::err, where the tests compare them exactly.
    CerrCapture err;
    Discovery discovery(vendorId);
    // One query, one answer: each pass hands back exactly one acceptPaths or acceptValue for the
    // query it got, and an empty optional ends the loop. It is the accept calls that move the
    // discovery on, which is why some tests below can feed answers without calling next() first.
    while (const auto query = discovery.next())
    {
        if (query->kind == DiscoveryQuery::Kind::paths)
        {
            run.queries.push_back(
                "paths " + query->path + " " + query->interface);
            // The two path queries are told apart by their subtree alone; any subtree other than
            // the endpoints' gets the device paths.
            const bool phase1 = query->path ==
                                "/xyz/openbmc_project/mctp/device";
            discovery.acceptPaths(phase1 ? endpointPaths : devicePaths);
            continue;
        }
        run.queries.push_back(
            query->service + " " + query->path + " " + query->property);
        // The table has four properties for each listed path, so the fallback is reached only if
        // the discovery asks for a path or a name that is not among them.
        const auto value = values.find({query->path, query->property});
        discovery.acceptValue(
            value == values.end() ? PropertyValue{} : value->second);
    }
    // Reached only when the discovery finishes. An exception from an accept call leaves discover()
    // without a Run, so a test that needs the records found before an error has to drive Discovery
    // itself.
    run.records = discovery.records();
    run.err = err.str();
    return run;
}

// Pins the full sequence: the endpoint paths, the four properties of the endpoint, then the
// inventory paths and the four properties of the device. ElementsAre is strict about order and
// count, so an added, dropped or swapped query fails here.
TEST(DiscoverySteps, AsksInTheOrderAndOfTheServicesDiscoveryUses)
{
    const auto run = discover({endpoint(8, 0x3a, 0, 0)},
                              {inventory("card1", "10e2", 0x3a, 0)});
    // The trailing space separates the path from the property name appended below, matching the
    // text discover() builds.
    const std::string ep =
        "xyz.openbmc_project.MCTP_PCIe " + endpointRoot + "8 ";
    const std::string inv =
        "xyz.openbmc_project.Smbios.MDR_V2 " + inventoryRoot + "card1 ";
    EXPECT_THAT(
        run.queries,
        ElementsAre("paths /xyz/openbmc_project/mctp/device "
                    "xyz.openbmc_project.Inventory.Decorator.PCIDevice",
                    ep + "VendorID", ep + "Bus", ep + "Device", ep + "Function",
                    "paths /xyz/openbmc_project/inventory/system/board/"
                    "MainBoard "
                    "xyz.openbmc_project.Inventory.Item.AdditionalInformation",
                    inv + "VendorId", inv + "DeviceId", inv + "PcieBusNum",
                    inv + "PcieDeviceNum"));
    EXPECT_THAT(run.records,
                ElementsAre(ControllerRecord{8, 0x10e2, 0x3a, 0, 0}));
    EXPECT_EQ(run.err, "");
}

// Drives Discovery by hand because Run::queries leaves the interface out of property queries. The
// vendor is read from a different interface than the three location properties.
TEST(DiscoverySteps, QueryInterfacesFollowTheProperty)
{
    Discovery discovery(vendor);
    discovery.acceptPaths({endpointRoot + "8"});
    std::vector<std::string> interfaces;
    // The first answer has to be the wanted vendor: after a foreign one the discovery does not ask
    // for Bus, Device and Function, and there would be no four queries to look at.
    const std::vector<PropertyValue> answers = {std::string("1d5f"), uint8_t{1},
                                                uint8_t{0}, uint8_t{0}};
    for (const auto& answer : answers)
    {
        // next() is asked before the answer is given, since acceptValue moves on to the following
        // property.
        interfaces.push_back(discovery.next()->interface);
        discovery.acceptValue(answer);
    }
    EXPECT_THAT(
        interfaces,
        ElementsAre("xyz.openbmc_project.MCTP.PCIVendorDefined",
                    "xyz.openbmc_project.Inventory.Decorator.PCIDevice",
                    "xyz.openbmc_project.Inventory.Decorator.PCIDevice",
                    "xyz.openbmc_project.Inventory.Decorator.PCIDevice"));
}

struct JoinCase
{
    // Also becomes the name of the generated test, so it must be unique in the suite and made of
    // letters, digits and underscores.
    const char* name;
    std::vector<Endpoint> endpoints;
    std::vector<Device> devices;
    std::vector<ControllerRecord> expected;
    // The exact text expected on cerr. Cases that leave it out therefore also check that the
    // discovery stays silent.
    std::string err = "";
};

// Without this GoogleTest would describe the parameter by its raw bytes.
void PrintTo(const JoinCase& c, std::ostream* os)
{
    *os << c.name;
}

class DiscoveryJoin : public ::testing::TestWithParam<JoinCase>
{};

// The cases join on one number, (bus << 8) | (device << 3) | function. 0x3a:2.1 gives 0x3a11,
// which equals bus 0x3a with PcieDeviceNum 0x11. Unmasked parts can collide: 2:33.0 is 0x200 |
// 0x108 = 0x308, the same as 3:1.0, and 0:1.9 is 8 | 9 = 9, the same as 0:1.1. A record takes its
// device ID from the inventory but its EID and location from the endpoint, so the first collision
// is recorded as 2:33.0.
TEST_P(DiscoveryJoin, FindsTheControllersAtTheEndpointsLocations)
{
    const auto& c = GetParam();
    const auto run = discover(c.endpoints, c.devices);
    // Order matters here: records follow the inventory list, not the endpoints. Two devices at one
    // location give two records, while of two endpoints at one location the later one replaces the
    // earlier.
    EXPECT_THAT(run.records, ElementsAreArray(c.expected));
    // An unsupported model is reported even when no endpoint is at its location, but an empty
    // device ID leaves no message. Controllers beyond the fifth are counted in a single line:
    // seven matches keep five records and report 2.
    EXPECT_EQ(run.err, c.err);
}

// PcieDeviceNum holds the device in bits 7-3 and the function in bits 2-0.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiscoveryJoin,
    ::testing::Values(
        JoinCase{"MultiFunctionDevice",
                 {endpoint(8, 0x3a, 2, 0), endpoint(9, 0x3a, 2, 1)},
                 {inventory("f0", "10e2", 0x3a, 0x10),
                  inventory("f1", "10e2", 0x3a, 0x11)},
                 {{8, 0x10e2, 0x3a, 2, 0}, {9, 0x10e2, 0x3a, 2, 1}}},
        JoinCase{"FunctionOfAnotherDeviceDoesNotMatch",
                 {endpoint(8, 0x3a, 2, 1)},
                 {inventory("f0", "10e2", 0x3a, 0x10),
                  inventory("other", "10e2", 0x3a, 0x09)},
                 {}},
        JoinCase{"SameLocationWithAnotherModel",
                 {endpoint(8, 0x3a, 0, 0)},
                 {inventory("a", "10e2", 0x3a, 0),
                  inventory("b", "0017", 0x3a, 0)},
                 {{8, 0x10e2, 0x3a, 0, 0}, {8, 0x0017, 0x3a, 0, 0}}},
        JoinCase{"DuplicateInventoryLocationsEachGetARecord",
                 {endpoint(8, 0x3a, 0, 0)},
                 {inventory("a", "10e6", 0x3a, 0),
                  inventory("b", "10e6", 0x3a, 0)},
                 {{8, 0x10e6, 0x3a, 0, 0}, {8, 0x10e6, 0x3a, 0, 0}}},
        JoinCase{"DuplicateEndpointLocationsTheLastVisitedWins",
                 {endpoint(8, 0x3a, 0, 0), endpoint(12, 0x3a, 0, 0)},
                 {inventory("a", "10e2", 0x3a, 0)},
                 {{12, 0x10e2, 0x3a, 0, 0}}},
        JoinCase{"RecordsFollowTheInventoryOrder",
                 {endpoint(8, 1, 0, 0), endpoint(9, 2, 0, 0)},
                 {inventory("second", "5d", 2, 0),
                  inventory("first", "e6", 1, 0)},
                 {{9, 0x005d, 2, 0, 0}, {8, 0x00e6, 1, 0, 0}}},
        // Device 33 spills into bus bit 0: 2:33.0 is the key of 3:1.0.
        JoinCase{"DeviceAbove31IsNotMasked",
                 {endpoint(8, 2, 33, 0)},
                 {inventory("a", "10e2", 3, 0x08)},
                 {{8, 0x10e2, 2, 33, 0}}},
        // Function 9 spills into device bit 0: 0:1.9 is the key of 0:1.1.
        JoinCase{"FunctionAbove7IsNotMasked",
                 {endpoint(8, 0, 1, 9)},
                 {inventory("a", "10e2", 0, 0x09)},
                 {{8, 0x10e2, 0, 1, 9}}},
        JoinCase{"EndpointOfAnotherVendorIsNotJoined",
                 {{endpointRoot + "8", std::string("8086")}},
                 {inventory("a", "10e2", 0, 0)},
                 {}},
        JoinCase{"InventoryOfAnotherVendorIsSkipped",
                 {endpoint(8, 0, 0, 0)},
                 {{inventoryRoot + "a", std::string("8086"),
                   std::string("10e2"), uint8_t{0}, uint8_t{0}}},
                 {}},
        JoinCase{"EmptyVendorTextsAreSkipped",
                 {{endpointRoot + "8", std::string()}, endpoint(9, 1, 0, 0)},
                 {{inventoryRoot + "a", std::string(), std::string("10e2"),
                   uint8_t{0}, uint8_t{0}},
                  inventory("b", "10e2", 1, 0)},
                 {{9, 0x10e2, 1, 0, 0}}},
        JoinCase{"EmptyDeviceIdIsSkippedSilently",
                 {endpoint(8, 0, 0, 0)},
                 {inventory("a", "", 0, 0)},
                 {}},
        JoinCase{"UnsupportedModelIsReported",
                 {endpoint(8, 0, 0, 0)},
                 {inventory("a", "abcd", 0, 0), inventory("b", "10e6", 0, 0)},
                 {{8, 0x10e6, 0, 0, 0}},
                 "DeviceId[abcd] is not support.\n"},
        JoinCase{"NegativeDeviceIdIsReportedAs32Bits",
                 {endpoint(8, 0, 0, 0)},
                 {inventory("a", "-1", 0, 0)},
                 {},
                 "DeviceId[ffffffff] is not support.\n"},
        JoinCase{"NoEndpointsFindsNothing",
                 {},
                 {inventory("a", "10e2", 0, 0), inventory("b", "1234", 0, 0)},
                 {},
                 "DeviceId[1234] is not support.\n"},
        JoinCase{"NoInventoryFindsNothing", {endpoint(8, 0, 0, 0)}, {}, {}},
        JoinCase{
            "TableHoldsFiveTheRestAreReported",
            {endpoint(1, 1, 0, 0), endpoint(2, 2, 0, 0), endpoint(3, 3, 0, 0),
             endpoint(4, 4, 0, 0), endpoint(5, 5, 0, 0), endpoint(6, 6, 0, 0),
             endpoint(7, 7, 0, 0)},
            {inventory("1", "10e2", 1, 0), inventory("2", "10e2", 2, 0),
             inventory("3", "10e2", 3, 0), inventory("4", "10e2", 4, 0),
             inventory("5", "10e2", 5, 0), inventory("6", "10e2", 6, 0),
             inventory("7", "10e2", 7, 0)},
            {{1, 0x10e2, 1, 0, 0},
             {2, 0x10e2, 2, 0, 0},
             {3, 0x10e2, 3, 0, 0},
             {4, 0x10e2, 4, 0, 0},
             {5, 0x10e2, 5, 0, 0}},
            "[prepareEidList] 2 qualifying controllers left out: the "
            "table holds 5\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Having no endpoints does not end the discovery early, so unsupported models still get reported.
// Device b stops after DeviceId because 1 is not in the catalogue, while a is read to its end
// although it cannot match anything.
TEST(DiscoverySteps, WithoutEndpointsTheInventoryIsStillRead)
{
    const auto run =
        discover({}, {inventory("a", "10e2", 0, 0), inventory("b", "1", 0, 0)});
    const std::string a =
        "xyz.openbmc_project.Smbios.MDR_V2 " + inventoryRoot + "a ";
    const std::string b =
        "xyz.openbmc_project.Smbios.MDR_V2 " + inventoryRoot + "b ";
    // The catalogue is asked before the location is read.
    EXPECT_THAT(run.queries, ElementsAre(::testing::StartsWith("paths "),
                                         ::testing::StartsWith("paths "),
                                         a + "VendorId", a + "DeviceId",
                                         a + "PcieBusNum", a + "PcieDeviceNum",
                                         b + "VendorId", b + "DeviceId"));
}

TEST(DiscoverySteps, WithoutInventoryNoDeviceIsRead)
{
    const auto run = discover({endpoint(8, 0, 0, 0)}, {});
    // An ASSERT rather than an EXPECT, because back() on an empty vector is undefined.
    ASSERT_FALSE(run.queries.empty());
    EXPECT_THAT(run.queries.back(), ::testing::StartsWith("paths "));
}

TEST(DiscoverySteps, AnEndpointOfAnotherVendorIsNotRead)
{
    const auto run = discover({{endpointRoot + "8", std::string("8086")}}, {});
    EXPECT_EQ(run.queries.size(), 3U); // two path queries and its vendor
}

// Vendor texts are read as base 16 by strtol's rules; the number is not cut
// to 16 bits. The vendor asked for is 0x123.
struct VendorText
{
    // Parsing stops at the first character that is not a hex digit, so "123g" and "123 " still
    // read as 0x123, and leading white space or a plus sign is accepted. "10123" would match if it
    // were cut to 16 bits; it must not.
    const char* text;
    bool matches;
};

void PrintTo(const VendorText& c, std::ostream* os)
{
    *os << c.text;
}

class VendorTexts : public ::testing::TestWithParam<VendorText>
{};

TEST_P(VendorTexts, MatchTheVendorAsNumbers)
{
    // Three runs for each text. With the same bad text on both sides, one phase rejecting it is
    // enough to give no record, so the first run cannot tell which side did. The next two vary one
    // side each and show that both phases read the text alike.
    const auto& c = GetParam();
    // The same text on both sides, so each phase's reading is checked.
    Endpoint e = endpoint(8, 0, 0, 0);
    e.vendorId = std::string(c.text);
    Device d = inventory("a", "10e2", 0, 0);
    d.vendorId = std::string(c.text);
    EXPECT_EQ(discover({e}, {d}, 0x123).records.size(), c.matches ? 1U : 0U);
    // Only the endpoint's text varies.
    Device plain = inventory("a", "10e2", 0, 0);
    plain.vendorId = std::string("123");
    EXPECT_EQ(discover({e}, {plain}, 0x123).records.size(),
              c.matches ? 1U : 0U);
    // Only the device's text varies.
    Endpoint plainEndpoint = endpoint(8, 0, 0, 0);
    plainEndpoint.vendorId = std::string("123");
    EXPECT_EQ(discover({plainEndpoint}, {d}, 0x123).records.size(),
              c.matches ? 1U : 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VendorTexts,
    ::testing::Values(VendorText{"123", true}, VendorText{"0x123", true},
                      VendorText{"0X123", true}, VendorText{"000123", true},
                      VendorText{"0x000123", true}, VendorText{"123g", true},
                      VendorText{"123 ", true}, VendorText{" \t123", true},
                      VendorText{"+0x123", true}, VendorText{"-123", false},
                      VendorText{"124", false}, VendorText{"10123", false},
                      VendorText{"7fffffff", false}),
    [](const auto& info) {
    // GoogleTest accepts only letters, digits and underscores in a parameter name, so other
    // characters become underscores: " \t123" gives Text___123. A new text must not map to a name
    // already taken; "-123" and "+123", for example, would both give Text__123.
    std::string name;
    for (const char ch : std::string(info.param.text))
    {
        // std::isalnum is undefined for negative values other than EOF, which a plain char may
        // hold, hence the cast.
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    }
    return "Text_" + name;
    });

// Device ID texts: the catalogue is asked by exact match of the number.
TEST(DiscoverySteps, DeviceIdTextsAreReadAsHexNumbers)
{
    // Upper and lower case, a prefix, a leading zero, leading space and trailing text all come
    // down to 0x10e2. The match is on the number, not on the spelling.
    for (const char* text :
         {"10e2", "10E2", "0x10E2", "0X10e2", "010e2", " 10e2", "10e2 rev B"})
    {
        const auto run =
            discover({endpoint(8, 0, 0, 0)}, {inventory("a", text, 0, 0)});
        // The text is streamed into the message because one test covers the whole loop and a
        // failure would not otherwise say which spelling broke.
        EXPECT_THAT(run.records,
                    ElementsAre(ControllerRecord{8, 0x10e2, 0, 0, 0}))
            << text;
        EXPECT_EQ(run.err, "") << text;
    }
}

// The EID is the last path component, read as base 10, its low 8 bits.
TEST(DiscoverySteps, EidIsTheLastPathComponent)
{
    // 300 is 0x12c, whose low byte 0x2c is 44, and -1 becomes 255. Base 10 stops at the x of
    // "0x10" and leaves 0. A path without a slash is read as a whole, so "17" is 17.
    const std::vector<std::pair<std::string, uint8_t>> cases = {
        {endpointRoot + "8", 8},    {endpointRoot + "300", 44},
        {endpointRoot + "0x10", 0}, {endpointRoot + "12abc", 12},
        {endpointRoot + "-1", 255}, {"17", 17},
    };
    for (const auto& [path, eid] : cases)
    {
        Endpoint e = endpoint(0, 0, 0, 0);
        e.path = path;
        const auto run = discover({e}, {inventory("a", "10e2", 0, 0)});
        // Stops the test before records[0] is read from an empty vector.
        ASSERT_EQ(run.records.size(), 1U) << path;
        // Widened to int so that a mismatch prints numbers instead of characters.
        EXPECT_EQ(int{run.records[0].eid}, int{eid}) << path;
    }
}

// What ends a discovery: the errors prepareEidList lets through.
struct Failure
{
    const char* name;
    std::vector<Endpoint> endpoints;
    std::vector<Device> devices;
    // badVariant is a property of the wrong type, invalidArgument a text with no leading number,
    // and outOfRange a number that does not fit in an int.
    enum
    {
        badVariant,
        invalidArgument,
        outOfRange,
    } error;
};

void PrintTo(const Failure& c, std::ostream* os)
{
    *os << c.name;
}

class DiscoveryFailures : public ::testing::TestWithParam<Failure>
{};

TEST_P(DiscoveryFailures, EndTheDiscoveryWithItsError)
{
    const auto& c = GetParam();
    // Only the exception is of interest, so the lambda drops the Run; the error travels from the
    // accept call through discover() to the checks below.
    const auto run = [&] { discover(c.endpoints, c.devices); };
    switch (c.error)
    {
        case Failure::badVariant:
            EXPECT_THROW(run(), std::bad_variant_access);
            break;
        case Failure::invalidArgument:
            // A try block instead of EXPECT_THROW, because the message is checked too. libstdc++
            // puts just "stoi" in what(), while libc++ adds more words, so this comparison depends
            // on the standard library used.
            try
            {
                run();
                // Reached only if the discovery ended normally; without it a missing exception
                // would pass unnoticed.
                ADD_FAILURE() << "no error";
            }
            catch (const std::invalid_argument& e)
            {
                EXPECT_STREQ(e.what(), "stoi");
            }
            break;
        case Failure::outOfRange:
            try
            {
                run();
                ADD_FAILURE() << "no error";
            }
            catch (const std::out_of_range& e)
            {
                EXPECT_STREQ(e.what(), "stoi");
            }
            break;
    }
}

// Builds an otherwise valid endpoint with one property replaced, chosen by a pointer to member.
// Since the rest is good, an error in the case comes from that property.
Endpoint endpointWith(PropertyValue Endpoint::*field, PropertyValue value)
{
    Endpoint e = endpoint(8, 0, 0, 0);
    e.*field = std::move(value);
    return e;
}

// The same for a device. It sits at 0:0 with a supported model, so the discovery reads on as far
// as PcieDeviceNum unless the replaced property stops it sooner.
Device deviceWith(PropertyValue Device::*field, PropertyValue value)
{
    Device d = inventory("a", "10e2", 0, 0);
    d.*field = std::move(value);
    return d;
}

// Built at start-up from endpointRoot, so it has to stay below it: namespace-scope objects in one
// source file are initialised in the order they are defined.
const Endpoint anEndpoint = endpoint(8, 0, 0, 0);
const Device aDevice = inventory("a", "10e2", 0, 0);

// An empty string is what a failed read of any property gives.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiscoveryFailures,
    ::testing::Values(
        Failure{"EndpointVendorAsByte",
                {endpointWith(&Endpoint::vendorId, uint8_t{0x5f})},
                {},
                Failure::badVariant},
        Failure{"BusAsString",
                {endpointWith(&Endpoint::bus, std::string())},
                {},
                Failure::badVariant},
        Failure{"DeviceAsString",
                {endpointWith(&Endpoint::device, std::string("0"))},
                {},
                Failure::badVariant},
        Failure{"FunctionAsString",
                {endpointWith(&Endpoint::function, std::string())},
                {},
                Failure::badVariant},
        Failure{"InventoryVendorAsByte",
                {anEndpoint},
                {deviceWith(&Device::vendorId, uint8_t{1})},
                Failure::badVariant},
        Failure{"DeviceIdAsByte",
                {anEndpoint},
                {deviceWith(&Device::deviceId, uint8_t{0x17})},
                Failure::badVariant},
        Failure{"PcieBusNumAsString",
                {anEndpoint},
                {deviceWith(&Device::busNum, std::string())},
                Failure::badVariant},
        Failure{"PcieDeviceNumAsString",
                {anEndpoint},
                {deviceWith(&Device::deviceNum, std::string())},
                Failure::badVariant},
        Failure{"EndpointVendorWithoutDigits",
                {endpointWith(&Endpoint::vendorId, std::string("vendor"))},
                {},
                Failure::invalidArgument},
        Failure{"InventoryVendorWithoutDigits",
                {anEndpoint},
                {deviceWith(&Device::vendorId, std::string("-x1"))},
                Failure::invalidArgument},
        Failure{"DeviceIdWithoutDigits",
                {anEndpoint},
                {deviceWith(&Device::deviceId, std::string("RXC430"))},
                Failure::invalidArgument},
        Failure{"EndpointPathEndingInSlash",
                {{endpointRoot, std::string("1d5f")}},
                {},
                Failure::invalidArgument},
        Failure{"EidWithoutDigits",
                {{endpointRoot + "eid8", std::string("1d5f")}},
                {},
                Failure::invalidArgument},
        Failure{"EidBeyond32Bits",
                {{endpointRoot + "4294967296", std::string("1d5f")}},
                {},
                Failure::outOfRange},
        Failure{"VendorBeyond32Bits",
                {endpointWith(&Endpoint::vendorId, std::string("100000000"))},
                {},
                Failure::outOfRange},
        Failure{"DeviceIdBelow32Bits",
                {anEndpoint},
                {deviceWith(&Device::deviceId, std::string("-80000001"))},
                Failure::outOfRange}),
    [](const auto& info) { return std::string(info.param.name); });

// Feeds Discovery directly so that the object outlives the exception and its records can still be
// read.
TEST(DiscoverySteps, ErrorKeepsTheRecordsFoundBefore)
{
    Discovery discovery(vendor);
    discovery.acceptPaths({endpointRoot + "8"});
    // These answer VendorID, Bus, Device and Function of endpoint 8 at 0:0.0. Each element is
    // written as a PropertyValue because a braced list in a range-for needs one common type.
    for (const PropertyValue& v :
         {PropertyValue{std::string("1d5f")}, PropertyValue{uint8_t{0}},
          PropertyValue{uint8_t{0}}, PropertyValue{uint8_t{0}}})
    {
        discovery.acceptValue(v);
    }
    discovery.acceptPaths({inventoryRoot + "a", inventoryRoot + "b"});
    // The first four answers complete device a and produce its record; the fifth is already the
    // vendor of b, so the next value expected is the DeviceId of b.
    for (const PropertyValue& v :
         {PropertyValue{std::string("1d5f")},
          PropertyValue{std::string("10e2")}, PropertyValue{uint8_t{0}},
          PropertyValue{uint8_t{0}}, PropertyValue{std::string("1d5f")}})
    {
        discovery.acceptValue(v);
    }
    // "zz" has no hex digit, so the conversion throws while b is being read. The record of a was
    // stored before that and must survive.
    EXPECT_THROW(discovery.acceptValue(std::string("zz")),
                 std::invalid_argument);
    EXPECT_THAT(discovery.records(),
                ElementsAre(ControllerRecord{8, 0x10e2, 0, 0, 0}));
}

TEST(DiscoverySteps, PathListsAreKeptForTheWatch)
{
    Discovery discovery(vendor);
    // Both paths must be kept even though neither endpoint is joined.
    discovery.acceptPaths({endpointRoot + "8", endpointRoot + "9"});
    // Neither endpoint is of the vendor.
    discovery.acceptValue(std::string("8086"));
    // An empty vendor text also ends an endpoint after a single answer, so the discovery is now
    // ready for the inventory paths.
    discovery.acceptValue(std::string());
    discovery.acceptPaths({inventoryRoot + "a"});
    EXPECT_THAT(discovery.endpointPaths(),
                ElementsAre(endpointRoot + "8", endpointRoot + "9"));
    EXPECT_THAT(discovery.inventoryPaths(), ElementsAre(inventoryRoot + "a"));
    EXPECT_EQ(discovery.vendor(), vendor);
    // Answers the VendorId of device a. A foreign vendor ends that device at once, and as it is
    // the last one, next() has nothing more to ask.
    discovery.acceptValue(std::string("8086"));
    EXPECT_FALSE(discovery.next().has_value());
    EXPECT_THAT(discovery.records(), IsEmpty());
}

TEST(DiscoverySteps, WriteRecordWritesOnlyTheRecordsFields)
{
    EidEntry entry;
    // The fill makes untouched bytes visible: wherever 0xA5 is still found afterwards, writeRecord
    // did not write.
    std::memset(&entry, 0xA5, sizeof(entry));
    // The vendor is passed separately because a ControllerRecord does not hold one. Device 2 and
    // function 3 appear nowhere in the expected bytes, so they do not reach the entry.
    writeRecord(entry, {8, 0x10e6, 1, 2, 3}, 0x1d5f);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&entry);
    const std::vector<uint8_t> all(bytes, bytes + sizeof(entry));
    // This also fixes the size of EidEntry at 23 bytes. The 16-bit numbers are stored low byte
    // first: 0x10e6 as E6 10 at offset 13 and 0x1d5f as 5F 1D right after it. The zeros are bytes
    // that writeRecord clears, unlike those still at 0xA5.
    EXPECT_THAT(all, ElementsAre(8, 0xA5, 0xA5, 0xA5, 1, 0, 0, 0, 0xA5, 0xA5,
                                 0xA5, 0xA5, 0xE6, 0x10, 0x5F, 0x1D, 0, 0, 0xA5,
                                 0xA5, 0xA5, 0xA5));
}

} // namespace
} // namespace mpci
