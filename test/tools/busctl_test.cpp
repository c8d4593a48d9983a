// SPDX-License-Identifier: Apache-2.0
// busctl, a real D-Bus client, against mpci-sim serving each example board:
// the object tree, introspection, property reads and method calls come out
// as they would from the BMC's own services.
#include "busctl.hpp"
#include "private_bus.hpp"
#include "simulator.hpp"

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef MPCI_EXAMPLES_DIR
#error "MPCI_EXAMPLES_DIR must name the examples directory"
#endif

namespace mpci::test
{
namespace
{

using nlohmann::json;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

const std::filesystem::path examples = MPCI_EXAMPLES_DIR;

constexpr const char* mapper = "xyz.openbmc_project.ObjectMapper";
constexpr const char* mctp = "xyz.openbmc_project.MCTP_PCIe";

std::vector<std::filesystem::path> exampleBoards()
{
    std::vector<std::filesystem::path> boards;
    for (const auto& entry : std::filesystem::directory_iterator(examples))
    {
        if (entry.path().extension() == ".json")
        {
            boards.push_back(entry.path());
        }
    }
    // A directory iterator gives entries in no specified order. Sorting keeps the order of the
    // boards the same from run to run.
    std::sort(boards.begin(), boards.end());
    return boards;
}

// The parse arguments are: no callback, throw on bad input, and skip comments. A file that can't
// be opened reads as empty and so throws as well.
json load(const std::filesystem::path& file)
{
    std::ifstream in(file);
    return json::parse(in, nullptr, true, true);
}

// A board without an "absent" list counts as serving each service it names.
bool served(const json& board, const std::string& service)
{
    const json absent = board.value("absent", json::array());
    return std::find(absent.begin(), absent.end(), service) == absent.end();
}

// How busctl prints a value of the example boards' types.
std::string shown(const json& property)
{
    // at() throws when "type" or "value" is missing, so this suits properties that hold a plain
    // value and not ones scripted to fail.
    const std::string type = property.at("type");
    const json& value = property.at("value");
    // Strings are appended to, not made with "..." + string: g++ 12 at -O3
    // warns (-Wrestrict) about that temporary.
    if (type == "s")
    {
        std::string text = "\"";
        text += value.get<std::string>();
        text += '"';
        return text;
    }
    if (type == "b")
    {
        return value.get<bool>() ? "true" : "false";
    }
    // Arrays print as their length followed by the items: [1, 126] becomes "2 1 126". dump() puts
    // quotes around strings and leaves numbers bare, which is how busctl writes them.
    if (type.starts_with("a"))
    {
        std::string text = std::to_string(value.size());
        for (const json& item : value)
        {
            text += ' ';
            text += item.dump();
        }
        return text;
    }
    // What is left is numbers, whose JSON text is taken as busctl's: 8 gives "8".
    return value.dump();
}

// The parameter is the path of one board file, so each TEST_P below runs once per example board.
class BusctlTest : public ::testing::TestWithParam<std::filesystem::path>
{};

// Walks the board's objects and asks busctl for each one, so the fixture itself is the list of
// expected results.
TEST_P(BusctlTest, SeesEveryObjectInterfaceAndProperty)
{
    const json board = load(GetParam());
    // Not named again below, but it has to stay in scope: it is what answers the busctl calls.
    Simulator sim(board);
    std::set<std::string> services;
    for (const json& object : board.at("objects"))
    {
        const std::string service = object.at("service");
        const std::string path = object.at("path");
        // Objects of an absent service stay in the fixture, but nobody on the bus would answer for
        // them.
        if (!served(board, service))
        {
            continue;
        }
        SCOPED_TRACE(service + " " + path);
        // insert() reports true just for the first object of a service. The tree is then fetched
        // once, and the inner loop looks for the paths of all that service's objects in it.
        if (services.insert(service).second)
        {
            const ProgramRun tree = busctl({"tree", service});
            EXPECT_EQ(tree.exitCode, 0) << tree.err;
            for (const json& other : board.at("objects"))
            {
                if (other.at("service") == service)
                {
                    // The newline ties the match to the end of the path. Without it, a missing
                    // ".../8" would be found inside ".../80".
                    EXPECT_THAT(
                        tree.out,
                        HasSubstr(other.at("path").get<std::string>() + "\n"));
                }
            }
        }
        const ProgramRun introspect = busctl({"introspect", service, path});
        EXPECT_EQ(introspect.exitCode, 0) << introspect.err;
        for (const auto& [interface, properties] :
             object.at("interfaces").items())
        {
            // The leading newline makes the name start a line, and " +" takes the column padding,
            // whose width varies with the longest name.
            EXPECT_THAT(introspect.out,
                        ContainsRegex("\n" + interface + " +interface"));
            for (const auto& [name, property] : properties.items())
            {
                SCOPED_TRACE(interface + "." + name);
                // The dot and the blank enclose the whole name, so "Bus" can't be satisfied by a
                // longer name that begins with it.
                EXPECT_THAT(introspect.out, HasSubstr("." + name + " "));
                const ProgramRun get =
                    busctl({"get-property", service, path, interface, name});
                EXPECT_EQ(get.exitCode, 0) << get.err;
                // busctl prints the signature, a blank and the value, such as "y 8" for a byte.
                EXPECT_EQ(get.out, property.at("type").get<std::string>() +
                                       " " + shown(property) + "\n");
            }
        }
        // Asked of each served object: an interface it doesn't have must give exactly this text,
        // with the interface and property names filled in.
        const ProgramRun missing = busctl(
            {"get-property", service, path, "xyz.openbmc_project.Nope", "P"});
        EXPECT_EQ(missing.exitCode, 1);
        EXPECT_EQ(missing.err, "Failed to get property P on interface "
                               "xyz.openbmc_project.Nope: Unknown interface "
                               "xyz.openbmc_project.Nope or property P.\n");
    }
    // Runs for each board, including ones where the daemon is absent. The exit code is nonzero in
    // both situations, though the reasons differ.
    const ProgramRun unknown =
        busctl({"introspect", mctp, "/xyz/openbmc_project/mctp/device/254"});
    EXPECT_NE(unknown.exitCode, 0);
}

// Works out from the fixture what the mapper should list, compares it with the real reply, and
// then sends one message to each endpoint the board scripts.
TEST_P(BusctlTest, TheMapperAndTheDaemonAnswerCalls)
{
    const json board = load(GetParam());
    Simulator sim(board);
    std::vector<std::string> endpoints;
    for (const json& object : board.at("objects"))
    {
        const std::string path = object.at("path");
        // An endpoint counts when the daemon owns it, the daemon is served and the object has the
        // PCIDevice interface. The path isn't tested, so boards have to keep such objects under
        // the subtree asked for below.
        if (object.at("service") == mctp && served(board, mctp) &&
            object.at("interfaces")
                .contains("xyz.openbmc_project.Inventory.Decorator.PCIDevice"))
        {
            endpoints.push_back(path);
        }
    }
    std::sort(endpoints.begin(), endpoints.end()); // byte-wise, as the mapper
    // The signature "sias" takes the subtree, a depth of 0 for no limit, and an array of strings.
    // busctl wants the length of an array before its items, hence the "1".
    const ProgramRun paths = busctl(
        {"call", mapper, "/xyz/openbmc_project/object_mapper", mapper,
         "GetSubTreePaths", "sias", "/xyz/openbmc_project/mctp/device", "0",
         "1", "xyz.openbmc_project.Inventory.Decorator.PCIDevice"});
    // With nothing to list, the mapper answers with an error and not with an empty array.
    if (endpoints.empty())
    {
        EXPECT_EQ(paths.exitCode, 1);
        EXPECT_EQ(paths.err, "Call failed: The resource is not found.\n");
    }
    else
    {
        // Builds the reply as busctl prints it, for example: as 2 "/a" "/b".
        std::string expected = "as " + std::to_string(endpoints.size());
        for (const auto& path : endpoints)
        {
            expected += " \"" + path + "\"";
        }
        EXPECT_EQ(paths.exitCode, 0) << paths.err;
        EXPECT_EQ(paths.out, expected + "\n");
    }

    // Both lookups fall back to an empty object, so a board without scripted endpoints skips the
    // loop.
    const auto endpointsOf =
        board.value("mctp", json::object()).value("endpoints", json::object());
    for (const auto& [eid, behaviour] : endpointsOf.items())
    {
        SCOPED_TRACE("EID " + eid);
        // "yayq" is the EID, the payload with its length first, and a 16-bit number. busctl takes
        // decimal here: 126 16 0 are the bytes 7e 10 00.
        const ProgramRun call = busctl(
            {"call", mctp, "/xyz/openbmc_project/mctp",
             "xyz.openbmc_project.MCTP.Base", "SendReceiveMctpMessagePayload",
             "yayq", eid, "3", "126", "16", "0", "100"});
        // The scripted behaviour isn't consulted. A reply and an I/O error are both accepted, but
        // each must have the form checked here.
        if (call.exitCode == 0)
        {
            EXPECT_THAT(call.out, ::testing::StartsWith("ay "));
        }
        else
        {
            EXPECT_EQ(call.err, "Call failed: Input/output error\n");
        }
    }
    // Relies on no example board scripting an answer for EID 254.
    const ProgramRun unknownEid = busctl(
        {"call", mctp, "/xyz/openbmc_project/mctp",
         "xyz.openbmc_project.MCTP.Base", "SendReceiveMctpMessagePayload",
         "yayq", "254", "1", "126", "100"});
    EXPECT_EQ(unknownEid.exitCode, 1);
    // Without the daemon, the bus answers, in its own words.
    EXPECT_EQ(unknownEid.err,
              served(board, mctp)
                  ? "Call failed: Input/output error\n"
                  : "Call failed: " +
                        busErrorText(
                            "org.freedesktop.DBus.Error.ServiceUnknown", mctp) +
                        "\n");
}

INSTANTIATE_TEST_SUITE_P(
    ExampleBoards, BusctlTest, ::testing::ValuesIn(exampleBoards()),
    [](const ::testing::TestParamInfo<std::filesystem::path>& info) {
    // Test names may hold only letters, digits and underscores, so "my-board.json" becomes
    // my_board. Names must also be unique: two files that differ only in "-" and "_" would clash.
    std::string name = info.param.stem().string();
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
    });

} // namespace
} // namespace mpci::test
