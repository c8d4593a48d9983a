// SPDX-License-Identifier: Apache-2.0
// mpci-sim's object mapper: GetSubTreePaths by the real mapper's rules
// (order, repeats, trailing slash, depth, unknown subtrees, services off the
// bus), the unreal settings, and the fault replies.
#include "signal_log.hpp"
#include "sim_client.hpp"
#include "simulator.hpp"

#include <gtest/gtest.h>

namespace mpci::test
{
namespace
{

using nlohmann::json;

// These names must match the ones written out in the fixture, because the mapper compares its
// interface filter with them.
constexpr const char* pciDevice =
    "xyz.openbmc_project.Inventory.Decorator.PCIDevice";
constexpr const char* vendorDefined =
    "xyz.openbmc_project.MCTP.PCIVendorDefined";
constexpr const char* endpoint = "xyz.openbmc_project.MCTP.Endpoint";
constexpr const char* additional =
    "xyz.openbmc_project.Inventory.Item.AdditionalInformation";
// In the fixture this path is an object itself, has children, and has a sibling /devices that
// starts with the same letters. A query for it must list the children alone.
constexpr const char* devices = "/xyz/openbmc_project/mctp/device";
// Only objects of the absent service lie below this path, so it is unknown to a mapper that
// follows the real rules and known with mapperListsAbsent.
constexpr const char* board =
    "/xyz/openbmc_project/inventory/system/board/MainBoard";

// The SMBIOS service is absent: a real mapper does not know its objects.
const json fixture = json::parse(R"json({
  "absent": ["xyz.openbmc_project.Smbios.MDR_V2"],
  "objects": [
    {"service": "xyz.openbmc_project.MCTP_PCIe",
     "path": "/xyz/openbmc_project/mctp/device/9",
     "interfaces": {"xyz.openbmc_project.Inventory.Decorator.PCIDevice": {}}},
    {"service": "xyz.openbmc_project.MCTP_PCIe",
     "path": "/xyz/openbmc_project/mctp/device/8",
     "interfaces": {"xyz.openbmc_project.Inventory.Decorator.PCIDevice": {},
                    "xyz.openbmc_project.MCTP.PCIVendorDefined": {}}},
    {"service": "xyz.openbmc_project.MCTP_PCIe",
     "path": "/xyz/openbmc_project/mctp/device/9",
     "interfaces": {"xyz.openbmc_project.Inventory.Decorator.PCIDevice": {}}},
    {"service": "xyz.openbmc_project.MCTP_PCIe",
     "path": "/xyz/openbmc_project/mctp/device/10",
     "interfaces": {"xyz.openbmc_project.MCTP.Endpoint": {}}},
    {"service": "xyz.openbmc_project.MCTP_PCIe",
     "path": "/xyz/openbmc_project/mctp/devices/11",
     "interfaces": {"xyz.openbmc_project.Inventory.Decorator.PCIDevice": {}}},
    {"service": "xyz.openbmc_project.MCTP_PCIe",
     "path": "/xyz/openbmc_project/mctp/device",
     "interfaces": {"xyz.openbmc_project.Inventory.Decorator.PCIDevice": {}}},
    {"service": "xyz.openbmc_project.MCTP_PCIe",
     "path": "/xyz/openbmc_project/mctp/deep/a/b",
     "interfaces": {"xyz.openbmc_project.Test.Deep": {}}},
    {"service": "xyz.openbmc_project.MCTP_PCIe",
     "path": "/xyz/openbmc_project/mctp/deep/bare",
     "interfaces": {}},
    {"service": "xyz.openbmc_project.MCTP_PCIe",
     "path": "/xyz/openbmc_project/mctp/unserved",
     "interfaces": {}},
    {"service": "xyz.openbmc_project.Smbios.MDR_V2",
     "path": "/xyz/openbmc_project/inventory/system/board/MainBoard/pcie_card1",
     "interfaces": {"xyz.openbmc_project.Inventory.Item.AdditionalInformation": {}}}
  ],
  "mapper": {"faults": {
    "/xyz/openbmc_project/faulty": {"error": "org.freedesktop.DBus.Error.Failed",
                                    "message": "mapper down"},
    "/xyz/openbmc_project/bare": {"error": "org.freedesktop.DBus.Error.Failed"},
    "/xyz/openbmc_project/odd": {"reply": {"type": "s", "value": "not an array"}},
    "/xyz/openbmc_project/odder": {"reply": [{"type": "as", "value": ["/a"]},
                                             {"type": "u", "value": 1}]}
  }}
})json");

// Each test gets a simulator and a client of its own, so nothing carries over from one test to the
// next.
class SimMapperTest : public ::testing::Test
{
  protected:
    // Declared before the client, so the simulator is up when the client is made and is torn down
    // after it.
    Simulator sim{fixture};
    SimClient client;
};

// Puts one query for each rule to the same mapper. Where a rule decides what is left out, the
// fixture holds an object that would be listed if the rule were not kept.
TEST_F(SimMapperTest, GetSubTreePathsFollowsTheRealMappersRules)
{
    const std::string d = devices;
    const std::string deep = "/xyz/openbmc_project/mctp/deep";
    // A query and the exact list it must give, order included. The fault text names the defect
    // that a failure points to.
    struct Case
    {
        const char* fault;
        std::string subtree;
        std::int32_t depth;
        std::vector<std::string> interfaces;
        std::vector<std::string> expected;
    };
    // Some results need working out. Device 9 is in the fixture twice but listed once, and 10
    // sorts before 8 by bytes. Depth 0 or below sets no limit. Below /deep, the node a is listed
    // at depth 1 only because a/b lies under it, while bare has no interfaces and nothing below,
    // so it does not appear. A name filter leaves out plain nodes such as a.
    const Case cases[] = {
        {"not sorted byte-wise, repeats kept, subtree itself or a sibling "
         "prefix listed",
         d,
         0,
         {pciDevice},
         {d + "/8", d + "/9"}},
        {"one trailing slash not dropped",
         d + "/",
         0,
         {pciDevice},
         {d + "/8", d + "/9"}},
        {"interface filter ignored", d, 0, {vendorDefined}, {d + "/8"}},
        {"only the first of several interfaces matched",
         d,
         0,
         {endpoint, pciDevice},
         {d + "/10", d + "/8", d + "/9"}},
        {"an empty interface list does not match every object and node",
         deep,
         0,
         {},
         {deep + "/a", deep + "/a/b"}},
        {"depth 1 not limited to children", deep, 1, {}, {deep + "/a"}},
        {"depth 2 too strict", deep, 2, {}, {deep + "/a", deep + "/a/b"}},
        {"a negative depth limits", deep, -1, {}, {deep + "/a", deep + "/a/b"}},
        {"subtree / does not cover every service on the bus",
         "/",
         0,
         {pciDevice},
         {d, d + "/8", d + "/9", "/xyz/openbmc_project/mctp/devices/11"}},
        {"the daemon's own object not known",
         "/xyz/openbmc_project",
         1,
         {"xyz.openbmc_project.MCTP.Base", "xyz.openbmc_project.Nope"},
         {"/xyz/openbmc_project/mctp"}},
        {"unknown interface matched", d, 0, {"xyz.openbmc_project.Nope"}, {}},
        // The real mapper introspects every service from "/".
        {"the root node missing from subtree /",
         "/",
         1,
         {},
         {"/", "/org", "/xyz"}},
        {"the root node missing from subtree \"\"",
         "",
         1,
         {},
         {"/", "/org", "/xyz"}},
        {"the root node listed for an interface it lacks",
         "",
         1,
         {pciDevice},
         {}},
        {"// not the empty subtree below /", "//", 0, {}, {}},
        {"an object without interfaces listed though no service serves it",
         "/xyz/openbmc_project/mctp",
         1,
         {},
         {"/xyz/openbmc_project/mctp/deep", d,
          "/xyz/openbmc_project/mctp/devices"}},
        {"the mapper's own object or the control object not known",
         "/",
         0,
         {"xyz.openbmc_project.ObjectMapper", "org.mpci.Sim.Control"},
         {"/org/mpci/Sim", "/xyz/openbmc_project/object_mapper"}},
        {"a fault's subtree's children faulted",
         "/xyz/openbmc_project/mctp/device/8",
         0,
         {pciDevice},
         {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.fault);
        const CallResult result =
            client.subTreePaths(c.subtree, c.depth, c.interfaces);
        // An empty list is a successful answer and differs from an unknown subtree, which gives an
        // error. The cases that expect nothing rely on this.
        ASSERT_TRUE(result.ok()) << result.error << ": " << result.message;
        // The reply has one argument, the path list, hence the extra array around it. An empty
        // result compares as [[]], not [].
        EXPECT_EQ(result.args, json::array({c.expected}));
    }
}

TEST_F(SimMapperTest, AnUnknownSubtreeIsResourceNotFound)
{
    // A subtree must match whole path elements, so /mctp/dev is unknown although /mctp/device
    // starts with it. Of the two slashes in /device// only one is dropped, and the rest names no
    // known path.
    const char* cases[] = {
        // Objects of a service that is not on the bus are not known.
        board,
        "/xyz/openbmc_project/inventory",
        "/xyz/openbmc_project/mctp/dev",
        "/xyz/openbmc_project/mctp/device//",
        "/xyz/openbmc_project/nothing",
        // An object without interfaces is no object of any service.
        "/xyz/openbmc_project/mctp/unserved",
    };
    for (const char* subtree : cases)
    {
        SCOPED_TRACE(subtree);
        // No depth limit and no interface filter are given, so only the subtree itself can be the
        // reason for the error.
        const CallResult result = client.subTreePaths(subtree, 0, {});
        EXPECT_EQ(result.error,
                  "xyz.openbmc_project.Common.Error.ResourceNotFound");
        EXPECT_EQ(result.message, "The resource is not found.");
    }
}

// The mapper sends this signal when it has finished reading a service, and the test below waits
// for it before it expects objects to be listed.
const std::string introspectionRule =
    "type='signal',interface='xyz.openbmc_project.ObjectMapper.Private',"
    "member='IntrospectionComplete'";

// Uses two simulators, one with the mapper alone and one with the daemon alone, so that the daemon
// can come and go while the mapper stays.
TEST(SimMapperNamesTest, ObjectsOfAServiceCountWhileItIsOnTheBus)
{
    // Both simulators load the same objects. The settings for the absent service and for the
    // faults are dropped, as neither belongs to what is tested here.
    json objects = fixture;
    objects.erase("absent");
    objects.erase("mapper");
    // Long enough that a query right after the service is back comes
    // before the mapper has read it.
    json lagging = objects;
    // Only the mapper's copy gets the lag. The key "mapper" was erased above and is created again
    // by this assignment.
    lagging["mapper"]["lagMs"] = 1000;
    Simulator mapper(lagging, {.services = {mapperService}});
    SimClient client;
    // The expected list, sorted and without the repeat of device 9. It includes /device itself,
    // because the query starts one level higher.
    const std::vector<std::string> pciPaths = {
        std::string(devices), std::string(devices) + "/8",
        std::string(devices) + "/9", "/xyz/openbmc_project/mctp/devices/11"};
    // Asks the same question at each stage, so a different answer can only come from the daemon's
    // presence.
    auto listed = [&client] {
        return client.subTreePaths("/xyz/openbmc_project/mctp", 0, {pciDevice});
    };
    // The mapper has the objects in its fixture, but their service is not on the bus yet, so even
    // the subtree is unknown.
    EXPECT_EQ(listed().error,
              "xyz.openbmc_project.Common.Error.ResourceNotFound");
    {
        Simulator mctp(objects, {.services = {mctpService}});
        // There is no wait here, unlike after retake() below: the objects must be known by the
        // time the constructor has returned.
        EXPECT_EQ(listed().args, json::array({pciPaths}));
        // Gives up the name while the simulator lives on. The objects have to vanish from the
        // mapper at once, without a lag.
        mctp.release();
        EXPECT_EQ(listed().error,
                  "xyz.openbmc_project.Common.Error.ResourceNotFound");
        // Back on the bus, the service is read first, as the real mapper
        // introspects it: its objects are listed once the mapper says it
        // is done, a lag later.
        SignalLog log(client.get(), {introspectionRule});
        // The log above must exist before this call, or the signal that ends the mapper's reading
        // could be missed.
        mctp.retake();
        // Comes within the 1000 ms lag: the name is back but its objects are not listed yet.
        EXPECT_EQ(listed().error,
                  "xyz.openbmc_project.Common.Error.ResourceNotFound");
        // Waits for the signal that concerns the MCTP service, after which the next query needs no
        // polling.
        ASSERT_TRUE(log.wait([](const std::vector<Signal>& got) {
            return introspected(got, {mctpService});
        }));
        EXPECT_EQ(log.signals().front().path,
                  "/xyz/openbmc_project/object_mapper");
        EXPECT_EQ(listed().args, json::array({pciPaths}));
    }
    // The daemon's simulator ended with the block above, so its name is off the bus and its
    // objects are unknown again.
    EXPECT_EQ(listed().error,
              "xyz.openbmc_project.Common.Error.ResourceNotFound");
}

TEST(SimMapperUnrealTest, UnrealSettingsGiveWhatNoRealMapperDoes)
{
    json unreal = fixture;
    // A trailing slash is not allowed in a D-Bus object path, so this one can appear only as text
    // in the mapper's list.
    unreal["objects"].push_back(
        {{"service", mctpService},
         {"path", std::string(devices) + "/"},
         {"interfaces", {{"xyz.openbmc_project.Test.Odd", json::object()}}}});
    // The character "-" is not allowed in an object path either. The two paths share an interface
    // that nothing else has, so one query finds just them.
    unreal["objects"].push_back(
        {{"service", mctpService},
         {"path", std::string(devices) + "/-1"},
         {"interfaces", {{"xyz.openbmc_project.Test.Odd", json::object()}}}});
    // Each setting breaks one rule of the tests above: the sorted list without repeats, the error
    // for an unknown subtree, and the hiding of services that are off the bus.
    unreal["unreal"] = {{"mapperOrder", "fixture"},
                        {"mapperUnknownSubtree", "empty"},
                        {"mapperListsAbsent", true}};
    Simulator sim(unreal);
    SimClient client;
    const std::string d = devices;
    const std::string b = board;
    struct Case
    {
        const char* fault;
        std::string subtree;
        std::vector<std::string> interfaces;
        std::vector<std::string> expected;
    };
    // The first case expects 9, 8, 9, exactly as the fixture lists them. The rules on what lies
    // below a subtree still hold, so /device itself and /devices/11 are not in it.
    const Case cases[] = {
        {"fixture order or repeats lost",
         d,
         {pciDevice},
         {d + "/9", d + "/8", d + "/9"}},
        {"paths that are no object path dropped",
         d,
         {"xyz.openbmc_project.Test.Odd"},
         {d + "/", d + "/-1"}},
        {"objects of an absent service hidden",
         b,
         {additional},
         {b + "/pcie_card1"}},
        {"an unknown subtree not answered empty", "/nothing", {}, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.fault);
        const CallResult result =
            client.subTreePaths(c.subtree, 0, c.interfaces);
        // For the unknown subtree this is the point of the case: the answer must be a success with
        // an empty list, where the real rules give an error.
        ASSERT_TRUE(result.ok()) << result.error << ": " << result.message;
        EXPECT_EQ(result.args, json::array({c.expected}));
    }
}

TEST_F(SimMapperTest, FaultsReplaceTheAnswerForTheirSubtree)
{
    // A full reply: an empty error name stands for success, and an error reply carries no
    // arguments.
    struct Case
    {
        const char* fault;
        const char* subtree;
        const char* error;
        const char* message;
        json args;
    };
    // The two reply faults do not have the form of a path list. One is a single string, the other
    // has a second argument after the array, and both must come through unchanged so that a
    // client's handling of them can be tested.
    const Case cases[] = {
        {"error fault not replied", "/xyz/openbmc_project/faulty",
         "org.freedesktop.DBus.Error.Failed", "mapper down", json::array()},
        {"error fault without message given one", "/xyz/openbmc_project/bare",
         "org.freedesktop.DBus.Error.Failed", "", json::array()},
        {"reply fault not sent as its type", "/xyz/openbmc_project/odd", "", "",
         json::array({"not an array"})},
        {"reply fault with several arguments cut", "/xyz/openbmc_project/odder",
         "", "", json::parse(R"json([["/a"], 1])json")},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.fault);
        const CallResult result =
            client.subTreePaths(c.subtree, 0, {pciDevice});
        // All three parts are compared in each case, so an error with stray arguments or a success
        // with a message fails too.
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(result.args, c.args);
    }
}

TEST_F(SimMapperTest, OtherCallsToTheMapperAreRefused)
{
    struct Case
    {
        const char* fault;
        const char* path;
        const char* member;
        const char* error;
    };
    // Every case sends the same single string, which is too little for GetSubTreePaths: that also
    // takes a depth and a list of interfaces. In the last case the error is still UnknownObject,
    // so the path is judged before the arguments.
    const Case cases[] = {
        {"wrong arguments accepted", "/xyz/openbmc_project/object_mapper",
         "GetSubTreePaths", "org.freedesktop.DBus.Error.InvalidArgs"},
        {"unsimulated mapper method answered",
         "/xyz/openbmc_project/object_mapper", "GetObject",
         "org.freedesktop.DBus.Error.UnknownMethod"},
        {"mapper interface served on another path", "/xyz/openbmc_project",
         "GetSubTreePaths", "org.freedesktop.DBus.Error.UnknownObject"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.fault);
        // Uses the plain call, because subTreePaths() would fill in the right path, method and
        // arguments.
        const CallResult result = client.call(
            mapperService, c.path, "xyz.openbmc_project.ObjectMapper", c.member,
            [](sd_bus_message* m) {
            return sd_bus_message_append(m, "s", "/");
            });
        EXPECT_EQ(result.error, c.error);
    }
}

} // namespace
} // namespace mpci::test
