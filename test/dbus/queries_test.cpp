// SPDX-License-Identifier: Apache-2.0
// getProperty and getDedicatedPaths against the simulated services.
#include "mpci.h"

#include "board.hpp"
#include "library.hpp"
#include "output_capture.hpp"
#include "simulator.hpp"

#include <sdbusplus/exception.hpp>

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mpci::test
{
namespace
{

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr auto testInterface = "xyz.openbmc_project.Test";
const std::string objectPath = "/xyz/openbmc_project/test/object";

// The library and the simulator meet on the bus: a test puts a fixture there with serve(), calls
// the query, then checks the returned value, the captured output and the logged calls.
class QueriesTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        connectLibrary();
    }

    // emplace() destroys the previous simulator before it builds the next, so a loop can serve one
    // fixture per case and still find only that case's calls in the log.
    void serve(const json& fixture)
    {
        sim.emplace(fixture);
    }

    // One object on the MCTP service with the given properties.
    static json objectWith(const json& properties)
    {
        // The extra pair of braces makes objects an array of one object; without it the three
        // pairs would become the members of objects itself.
        return {{"objects",
                 {{{"service", mctpService},
                   {"path", objectPath},
                   {"interfaces", {{testInterface, properties}}}}}}};
    }

    std::optional<Simulator> sim;
};

// A type the library does not read is not an error: it gives the same empty string as a failed
// read, but prints nothing. A caller therefore cannot tell it from a text that really is empty.
TEST_F(QueriesTest, PropertiesOfTypeSAndYAreReadOthersGiveTheEmptyString)
{
    struct Case
    {
        std::string name;
        json property;
        PropertyValue expected;
    };
    // Comparing variants also compares which alternative they hold, so byte 0 must come back as a
    // uint8_t and not as an empty string. 0 and 255 are the two ends of the byte's range.
    const std::vector<Case> cases = {
        {"string", text("0x1000"), std::string("0x1000")},
        {"empty string", text(""), std::string()},
        {"string with spaces", text(" a b "), std::string(" a b ")},
        {"byte 0", byte(0), uint8_t{0}},
        {"byte 255", byte(255), uint8_t{255}},
        {"q", typed("q", 3), std::string()},
        {"u", typed("u", 3), std::string()},
        {"i", typed("i", -3), std::string()},
        {"b", typed("b", true), std::string()},
        {"o", typed("o", "/a/b"), std::string()},
        {"d", typed("d", 1.5), std::string()},
        {"as", typed("as", {"x", "y"}), std::string()},
        {"ay", typed("ay", {1, 2}), std::string()},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        serve(objectWith({{"P", c.property}}));
        OutputCapture capture;
        const auto value =
            getProperty(mctpService, objectPath, testInterface, "P");
        const auto [out, err] = capture.finish();
        EXPECT_EQ(value, c.expected);
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, "");
        const auto calls = sim->calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].at("service"), mctpService);
        EXPECT_EQ(calls[0].at("path"), objectPath);
        EXPECT_EQ(calls[0].at("interface"), "org.freedesktop.DBus.Properties");
        EXPECT_EQ(calls[0].at("member"), "Get");
        EXPECT_EQ(calls[0].at("args"), json({testInterface, "P"}));
    }
}

// An error reply to the call is handled inside getProperty, which names the object path and the
// error on stderr and returns a default PropertyValue.
TEST_F(QueriesTest, FailedPropertyReadsPrintOneLineAndGiveTheEmptyString)
{
    struct Case
    {
        std::string name;
        std::string service;
        std::string path;
        std::string interface;
        std::string property;
        std::string errorName;
    };
    const std::string other = "/xyz/openbmc_project/test/other";
    const std::vector<Case> cases = {
        {"error reply", mctpService, objectPath, testInterface, "Broken",
         "org.freedesktop.DBus.Error.Failed"},
        {"no such property", mctpService, objectPath, testInterface, "Nope",
         "org.freedesktop.DBus.Error.UnknownProperty"},
        {"no such interface", mctpService, objectPath, "xyz.Other", "P",
         "org.freedesktop.DBus.Error.UnknownProperty"},
        {"no such object", mctpService, other, testInterface, "P",
         "org.freedesktop.DBus.Error.UnknownObject"},
        {"service not on the bus", "xyz.openbmc_project.Absent", objectPath,
         testInterface, "P", "org.freedesktop.DBus.Error.ServiceUnknown"},
    };
    serve(objectWith({{"P", text("v")}, {"Broken", failing()}}));
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        OutputCapture capture;
        const auto value =
            getProperty(c.service, c.path, c.interface, c.property);
        const auto [out, err] = capture.finish();
        EXPECT_EQ(value, PropertyValue{});
        // Alternative 0 is the string, so a caller that takes a byte with std::get gets an
        // exception after a failed read.
        EXPECT_EQ(value.index(), 0u);
        EXPECT_EQ(out, "");
        // Only the start is fixed, since the text after the error name comes from whoever sent the
        // reply; the newline count then makes sure that the message stays on one line.
        EXPECT_THAT(err, StartsWith("Failed to get property from " + c.path +
                                    ": sd_bus_call: " + c.errorName));
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    }
}

// Here no call is sent: sd-bus rejects the arguments while the message is being built, and that
// SdBusError passes through getProperty without a line on stderr. Callers must be ready for it,
// unlike for an error reply.
TEST_F(QueriesTest, ARequestSdBusRefusesLeavesGetPropertyUnhandled)
{
    serve(objectWith({{"P", text("v")}}));
    struct Case
    {
        std::string name;
        std::string service;
        std::string path;
    };
    // D-Bus object paths start with a slash and, apart from the root, do not end in one; a bus
    // name may not have an empty element between two dots.
    const std::vector<Case> cases = {
        {"path ending in a slash", mctpService, "/xyz/openbmc_project/"},
        {"relative path", mctpService, "xyz"},
        {"empty path", mctpService, ""},
        {"malformed service name", "not..a.name", objectPath},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        OutputCapture capture;
        std::string error;
        try
        {
            getProperty(c.service, c.path, testInterface, "P");
        }
        catch (const sdbusplus::exception::SdBusError& e)
        {
            error = e.what();
        }
        const auto [out, err] = capture.finish();
        EXPECT_EQ(error,
                  "sd_bus_message_new_method_call: "
                  "org.freedesktop.DBus.Error.InvalidArgs: Invalid argument");
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, "");
    }
}

TEST_F(QueriesTest, PathsComeInTheMappersOrderWithRepeats)
{
    const std::string below = "/xyz/openbmc_project/mctp/device";
    // A real mapper sorts and drops repeats; the library keeps whatever
    // order it is given, shown with a mapper that answers as written.
    json fixture = {{"objects", json::array()},
                    {"unreal", {{"mapperOrder", "fixture"}}}};
    // The paths are out of order, hold /9 twice and end with one outside the subtree, which must
    // not be returned. That last one is wrapped in std::string because the braces need elements of
    // one type.
    for (const auto& path : {below + "/9", below + "/1", below + "/9",
                             below + "/10", std::string("/elsewhere/2")})
    {
        fixture["objects"].push_back(
            {{"service", mctpService},
             {"path", path},
             {"interfaces", {{pciDeviceInterface, json::object()}}}});
    }
    serve(fixture);
    OutputCapture capture;
    const auto paths = getDedicatedPaths(below, pciDeviceInterface);
    // The subtree exists but nothing in it has this interface: an empty answer, not a failure, so
    // no line is printed.
    const auto empty = getDedicatedPaths(below, "xyz.openbmc_project.None");
    const auto [out, err] = capture.finish();
    EXPECT_THAT(paths, ElementsAre(below + "/9", below + "/1", below + "/9",
                                   below + "/10"));
    EXPECT_THAT(empty, IsEmpty());
    EXPECT_EQ(err, "");
    // The arguments are the subtree, the depth and the interface list; a depth of 0 sets no limit.
    // Entry 0 is the first of the two queries.
    EXPECT_EQ(sim->calls().at(0).at("args"),
              json({below, 0, {pciDeviceInterface}}));
}

TEST_F(QueriesTest, MapperFailuresPrintOneLineAndGiveNoPaths)
{
    // An object with the wanted interface exists below this path in all cases, so an empty result
    // can only come from the mapper failure.
    const std::string subtree = "/xyz/openbmc_project/mctp/device";
    const std::string lead = "Error getting managed objects: ";
    struct Case
    {
        std::string name;
        json fixture;
        std::string errStart;
    };
    json objects = json::array(
        {{{"service", mctpService},
          {"path", subtree + "/8"},
          {"interfaces", {{pciDeviceInterface, json::object()}}}}});
    auto withFault = [&](const json& fault) {
        return json{{"objects", objects},
                    {"mapper", {{"faults", {{subtree, fault}}}}}};
    };
    // A reply must be an array of strings. The ao case comes close, but D-Bus treats object paths
    // as a type of their own, so entering the container fails as it does for s and au. Except in
    // the first case, the expected text stops where sd-bus or the bus adds its own wording.
    const std::vector<Case> cases = {
        {"error reply",
         withFault({{"error", "org.freedesktop.DBus.Error.Failed"},
                    {"message", "mapper down"}}),
         lead + "sd_bus_call: org.freedesktop.DBus.Error.Failed: mapper "
                "down\n"},
        {"reply of type s", withFault({{"reply", text("x")}}),
         lead + "sd_bus_message_enter_container emplace_back_container: "},
        {"reply of type ao", withFault({{"reply", typed("ao", {"/a"})}}),
         lead + "sd_bus_message_enter_container emplace_back_container: "},
        {"reply of type au", withFault({{"reply", typed("au", {1})}}),
         lead + "sd_bus_message_enter_container emplace_back_container: "},
        {"no mapper on the bus",
         {{"objects", objects}, {"absent", {mapperService}}},
         lead + "sd_bus_call: org.freedesktop.DBus.Error.ServiceUnknown: "},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        serve(c.fixture);
        OutputCapture capture;
        const auto paths = getDedicatedPaths(subtree, pciDeviceInterface);
        const auto [out, err] = capture.finish();
        EXPECT_THAT(paths, IsEmpty());
        EXPECT_THAT(err, StartsWith(c.errStart));
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    }
}

} // namespace
} // namespace mpci::test
