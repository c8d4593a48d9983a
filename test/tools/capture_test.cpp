// SPDX-License-Identifier: Apache-2.0
// mpcitool capture against mpci-sim and against a service that serves its
// objects through sd-bus vtables, as the BMC's daemons do: the fixture it
// writes replays under mpci-sim to the same library calls and lines, and a
// capture of the replay is the same file.
#include "board.hpp"
#include "bus_client.hpp"
#include "bus_environment.hpp"
#include "simulator.hpp"
#include "tool_run.hpp"

#include <systemd/sd-bus.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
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

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The fixture as mpci-sim reads it: comments allowed.
json parseFixture(const std::string& text)
{
    // Text that isn't JSON throws, which fails the test that called.
    return json::parse(text, nullptr, true, true);
}

json loadFile(const std::filesystem::path& file)
{
    std::ifstream in(file);
    // EXPECT, because ASSERT can't be used in a function that returns a value. If the file is
    // missing, the failure names it and the parse below then throws.
    EXPECT_TRUE(in) << "cannot read " << file;
    return json::parse(in, nullptr, true, true);
}

// Passes the test bus explicitly. Additional arguments come after it, in the order given.
ProgramRun capture(const std::vector<std::string>& extra = {})
{
    std::vector<std::string> args = {"capture", "--bus", busAddress()};
    args.insert(args.end(), extra.begin(), extra.end());
    return runTool(args);
}

// Every vendor ID text a board names, and 1000, the vendor of the
// supported models.
std::set<std::string> vendorsOf(const json& board)
{
    // Starting with 1000 means that a board naming no vendor is still asked about one. The set
    // drops duplicates, so each vendor is looked up once.
    std::set<std::string> vendors = {"1000"};
    for (const json& object : board.value("objects", json::array()))
    {
        // The board is const, so [] can't add a missing key: each object must have "interfaces".
        for (const auto& [name, properties] : object["interfaces"].items())
        {
            for (const char* key : {"VendorID", "VendorId"})
            {
                // A missing property gives null here, which is_object() turns away. Properties of
                // another type than "s" are passed over too, as they hold no text to search for.
                const json value = properties.value(key, json());
                if (value.is_object() && value.value("type", "") == "s")
                {
                    const std::string text = value["value"];
                    // "0x1000" and "1000" become one entry, so the same vendor isn't asked for
                    // twice.
                    vendors.insert(
                        text.starts_with("0x") ? text.substr(2) : text);
                }
            }
        }
    }
    return vendors;
}

// What the library sees and says for one board: for each vendor, the
// calls one discovery makes (with their arguments) and mpcitool's output.
struct LibraryView
{
    // One flat list over all vendors, in the order the calls were made. The comparison therefore
    // also notices calls that changed places.
    std::vector<json> calls;
    std::vector<std::string> output;
};

// `sim` has to be running on the test bus: mpcitool runs against that address, and the calls it
// makes are then read back from `sim`.
LibraryView discoverAll(Simulator& sim, const std::set<std::string>& vendors)
{
    LibraryView view;
    for (const std::string& vendor : vendors)
    {
        // A vendor text that is no hex ID is refused before any call.
        sim.clearCalls();
        const ProgramRun run =
            runTool({"discover", "--vendor", vendor, "--bus", busAddress()});
        // Vendor, exit code, stdout and stderr go into one string, so a single comparison covers
        // all four. The "--" line keeps text that moved from one stream to the other from looking
        // equal.
        view.output.push_back(vendor + ": " + std::to_string(run.exitCode) +
                              "\n" + run.out + "--\n" + run.err);
        // Takes each call by value, so that erasing a key and moving the rest work on a copy.
        for (json call : sim.calls())
        {
            call.erase("service"); // the same on both sides anyway
            view.calls.push_back(std::move(call));
        }
    }
    return view;
}

// Captures `board` from a simulator, replays the capture, compares what
// the library sees, and captures the replay again. Returns the capture.
json expectRoundTrip(const json& board)
{
    // Taken from the original board and used for both sides, so that the original and the replay
    // are asked the same questions.
    const std::set<std::string> vendors = vendorsOf(board);
    std::string first;
    LibraryView original;
    {
        // The block ends this simulator before the replay starts, since both serve the same names
        // on one bus.
        Simulator sim(board);
        const ProgramRun run = capture();
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, "");
        // There is no text to replay after a failed capture. The null returned reads as "no
        // faults" in faultedSubtrees.
        if (run.exitCode != 0)
        {
            return json();
        }
        first = run.out;
        // Runs after the capture. discoverAll clears the record before each vendor, so the calls
        // made by the capture itself don't mix with those of the library.
        original = discoverAll(sim, vendors);
    }
    // Built from the captured text alone: whatever the capture left out is missing from here on,
    // and shows up as a difference below.
    Simulator replay(parseFixture(first));
    const LibraryView replayed = discoverAll(replay, vendors);
    EXPECT_EQ(replayed.output, original.output);
    EXPECT_EQ(replayed.calls, original.calls);
    const ProgramRun again = capture();
    EXPECT_EQ(again.exitCode, 0) << again.err;
    // Compares the raw text, not the parsed JSON. The capture must therefore write objects, keys
    // and spacing in a fixed order and not depend on the order of replies.
    EXPECT_EQ(again.out, first);
    return parseFixture(first);
}

// The subtrees a capture wrote mapper faults for.
std::vector<std::string> faultedSubtrees(const json& captured)
{
    std::vector<std::string> subtrees;
    // A capture without "mapper" has no faults. When the key is there, "faults" must be inside it,
    // because [] on a const object can't supply a default.
    if (captured.contains("mapper"))
    {
        for (const auto& [subtree, fault] :
             captured["mapper"]["faults"].items())
        {
            // Subtrees keep the order of the captured object, and the expected lists further down
            // have to follow that order.
            subtrees.push_back(subtree);
        }
    }
    return subtrees;
}

TEST(CaptureRoundTripTest, ExampleBoards)
{
    std::vector<std::filesystem::path> boards;
    for (const auto& entry :
         std::filesystem::directory_iterator(MPCI_EXAMPLES_DIR))
    {
        if (entry.path().extension() == ".json")
        {
            boards.push_back(entry.path());
        }
    }
    // Without this check, an empty examples directory would pass, as the loop would have nothing
    // to compare.
    ASSERT_FALSE(boards.empty());
    for (const auto& board : boards)
    {
        SCOPED_TRACE(board.filename().string());
        // Field boards: the simulator's mapper gives what the real one gave,
        // so the capture needs no mapper faults and no unreal settings.
        const json captured = expectRoundTrip(loadFile(board));
        EXPECT_THAT(faultedSubtrees(captured), IsEmpty());
        EXPECT_FALSE(captured.contains("unreal"));
    }
}

// Boards that show what a field board may hold beyond the examples.
TEST(CaptureRoundTripTest, FaultsAbsentServicesAndOddValues)
{
    // Each case is a board with a peculiarity, the subtrees for which the capture must write
    // mapper faults, and the "unreal" settings it must write. Null stands for no such settings.
    struct Case
    {
        const char* name;
        json board;
        // What the capture must write for what the simulator's real rules
        // would not reproduce.
        std::vector<std::string> faulted;
        json unreal;
    };
    Board failingProperties;
    failingProperties.endpoint(8, 0x1000, 3, 0, 0);
    // Endpoint 9 exists but fails when its vendor ID is read. The capture has to keep the error
    // name and message, since the library sees them.
    failingProperties.endpointAt(
        endpointPath(9),
        failing("xyz.openbmc_project.Error.Busy", "the daemon is busy"),
        byte(4), byte(0), byte(0));
    failingProperties.device("card0", 0x1000, 0x10e2, 3, 0);
    // card1 has one property that fails. card2 gives as a number what card1 gives as text, and
    // lacks its last property altogether.
    failingProperties.deviceAt("card1", text("0x1000"), text("0x00e6"),
                               failing(), byte(0));
    failingProperties.deviceAt("card2", text("0x1000"), typed("q", 0x10e2),
                               byte(5), missing);

    // One subtree gets an error and the other a reply of type "s" where an array belongs. Both
    // must come back as faults.
    Board mapperFaults;
    mapperFaults.endpoint(8, 0x1000, 3, 0, 0);
    mapperFaults.device("card0", 0x1000, 0x10e2, 3, 0);
    mapperFaults.mapperFault(endpointSubtree,
                             {{"error", "org.freedesktop.DBus.Error.Failed"},
                              {"message", "mapper down"}});
    mapperFaults.mapperFault(inventorySubtree, {{"reply", text("no array")}});

    Board staleMapper; // lists endpoints of a daemon that is not running
    staleMapper.endpoint(8, 0x1000, 3, 0, 0);
    staleMapper.device("card0", 0x1000, 0x10e2, 3, 0);
    staleMapper.absent(mctpService);
    // Together with absent(), this makes the mapper go on listing objects nobody serves. The
    // capture must record that listing as a fault. daemonGone below is the same board without this
    // line and expects no fault.
    staleMapper.unreal("mapperListsAbsent", true);

    Board daemonGone; // as a real mapper: it forgets the daemon's objects
    daemonGone.endpoint(8, 0x1000, 3, 0, 0);
    daemonGone.device("card0", 0x1000, 0x10e2, 3, 0);
    daemonGone.absent(mctpService);

    Board emptyUnknown; // an older mapper: [] where a real one has no subtree
    // With no endpoint on the board, the endpoint subtree is the one the mapper doesn't know, so
    // that is where the empty reply and the expected fault appear.
    emptyUnknown.device("card0", 0x1000, 0x10e2, 3, 0);
    emptyUnknown.unreal("mapperUnknownSubtree", "empty");

    // An endpoint without vendor-defined messages, on a daemon that answers
    // Get of a missing interface with its own error, unlike sd-bus.
    Board ownMissingError;
    ownMissingError.endpoint(8, 0x1000, 3, 0, 0);
    ownMissingError.endpoint(11, 0x1000, 4, 0, 0);
    // back() is the object added last, which has to be endpoint 11 at this point. If a device were
    // added before this line, the interface would be erased from the wrong object.
    ownMissingError.fixture["objects"].back()["interfaces"].erase(
        vendorDefinedInterface);
    ownMissingError.device("card0", 0x1000, 0x10e2, 3, 0);
    // Kept in a variable because it is used twice: as the setting given to the simulator, and as
    // the setting the capture must write.
    const json ownError = {
        {"error", "org.freedesktop.DBus.Error.UnknownInterface"},
        {"message", "Unknown interface 'I'."}};
    ownMissingError.unreal("missingInterface", ownError);

    Board noMapper;
    noMapper.endpoint(8, 0x1000, 3, 0, 0);
    noMapper.absent(mapperService);

    // Paths no call can be addressed to: only a mapper in fixture order
    // lists them.
    Board unreachablePaths;
    unreachablePaths.unreal("mapperOrder", "fixture");
    // The trailing slash makes this an invalid D-Bus object path: it can stand in a list of
    // strings, but no message can be addressed to it.
    unreachablePaths.endpointAt(std::string(endpointSubtree) + "/",
                                text("0x1000"), byte(3), byte(0), byte(0));
    unreachablePaths.endpoint(8, 0x1000, 3, 0, 0);
    unreachablePaths.device("card0", 0x1000, 0x10e2, 3, 0);
    // The reply names card0 twice and a path that has no object. The capture must keep the list as
    // it is, duplicates included.
    unreachablePaths.mapperFault(
        inventorySubtree,
        {{"reply", typed("as", {devicePath("card0"), devicePath("card0"),
                                devicePath("gone")})}});

    // The inventory subtree comes first because faultedSubtrees returns the captured object's
    // order.
    const std::vector<std::string> both = {inventorySubtree, endpointSubtree};
    const std::vector<std::string> endpoints = {endpointSubtree};
    // The settings for the mapper come back as recorded faults and not as settings, so those cases
    // expect null. Only the daemon's own error for a missing interface is written as an "unreal"
    // setting.
    const std::vector<Case> cases = {
        {"nothing at all", json::object(), {}, nullptr},
        {"failing and missing properties",
         failingProperties.fixture,
         {},
         nullptr},
        {"mapper errors and replies of the wrong type", mapperFaults.fixture,
         both, nullptr},
        {"a mapper listing a daemon that is gone", staleMapper.fixture,
         endpoints, nullptr},
        {"a daemon that is gone", daemonGone.fixture, {}, nullptr},
        {"an empty reply for a subtree the mapper does not know",
         emptyUnknown.fixture, endpoints, nullptr},
        {"no mapper", noMapper.fixture, {}, nullptr},
        {"paths without objects, duplicates", unreachablePaths.fixture, both,
         nullptr},
        {"a missing interface answered by the daemon's own error",
         ownMissingError.fixture,
         {},
         {{"missingInterface", ownError}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const json captured = expectRoundTrip(c.board);
        EXPECT_EQ(faultedSubtrees(captured), c.faulted);
        // A missing "unreal" becomes null, which equals the nullptr the cases give.
        EXPECT_EQ(captured.value("unreal", json()), c.unreal);
    }
}

TEST(CaptureTest, WritesEveryTypeAFixtureHolds)
{
    // Extra properties on an interface the library reads, one per kind of
    // D-Bus type; GetAll gives them all.
    const json odd = {
        {"Bus", byte(3)},
        {"Device", byte(0)},
        {"Function", byte(0)},
        {"Bool", typed("b", true)},
        {"Int16", typed("n", -32768)},
        {"UInt16", typed("q", 65535)},
        {"Int32", typed("i", -2147483647 - 1)},
        {"UInt32", typed("u", 4294967295U)},
        {"Int64", typed("x", INT64_MIN)},
        {"UInt64", typed("t", UINT64_MAX)},
        {"Double", typed("d", 0.1)},
        {"Path", typed("o", "/a/b")},
        {"Signature", typed("g", "a{sv}")},
        {"Text", text("quote \" backslash \\ tab \t é")},
        {"Bytes", typed("ay", json::array({0, 127, 255}))},
        {"Empty", typed("as", json::array())},
        {"ByKey", typed("a{ys}", {{"10", "ten"}, {"8", "eight"}})},
        {"BySigned", typed("a{xb}", {{"-1", true}})},
        {"ByFlag", typed("a{bq}", {{"false", 0}, {"true", 1}})},
        {"Record",
         typed("(ysa(qv))",
               json::array(
                   {1, "x",
                    json::array({json::array({2, typed("as", {"in"})})})}))},
        {"Nested", typed("v", typed("v", typed("ai", {-1, 2})))},
        {"Map", typed("a{sv}", {{"k", typed("d", -2.5)}})},
    };
    json board = {{"objects",
                   {{{"service", mctpService},
                     {"path", endpointPath(8)},
                     {"interfaces", {{pciDeviceInterface, odd}}}}}}};
    Simulator sim(board);
    const ProgramRun run = capture();
    // ASSERT, since the output of a failed run couldn't be parsed below.
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const json captured = parseFixture(run.out);
    ASSERT_EQ(captured["objects"].size(), 1u) << run.out;
    // The object must come back equal to what went in, with type and value of each property.
    EXPECT_EQ(captured["objects"][0], board["objects"][0]);
    // One property per line, each on one line.
    EXPECT_THAT(run.out, HasSubstr("\n          \"Bytes\": {\"type\": \"ay\", "
                                   "\"value\": [0, 127, 255]},\n"));
}

TEST(CaptureTest, ProbesBecomeScriptedAnswers)
{
    Board board;
    board.endpoint(8, 0x1000, 3, 0, 0);
    board.device("card0", 0x1000, 0x10e2, 3, 0);
    // The two steps of the script are used up in order: the first probe to EID 8 gets 7e1000aa,
    // and the second gets 7e11 with an additional string.
    board.mctpEndpoint(8, {{"script",
                            {{{"respond", "7e1000aa"}},
                             {{"respond", "7e11"}, {"extra", {text("tail")}}}}},
                           {"after", "repeat"}});
    // This answer is a bare number instead of a payload, so it must be recorded as a "reply" with
    // its type and not as "respond".
    board.mctpEndpoint(9, {{"default", {{"reply", {typed("u", 7)}}}}});
    Simulator sim(board.fixture);
    // The probes aren't sorted by EID. The result groups them by EID and keeps the sending order
    // within each. EID 20 isn't on the board, so its failure becomes a scripted step as well.
    const ProgramRun run = capture({"--probe", "9:7e", "--probe", "8:7e10",
                                    "--probe", "8:7e11", "--probe", "20:01"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const json captured = parseFixture(run.out);
    EXPECT_EQ(captured["mctp"], json::parse(R"json({"endpoints": {
        "8": {"script": [{"respond": "7e1000aa"},
                         {"respond": "7e11",
                          "extra": [{"type": "s", "value": "tail"}]}],
              "after": "repeat"},
        "9": {"script": [{"reply": [{"type": "u", "value": 7}]}],
              "after": "repeat"},
        "20": {"script": [{"error": "org.freedesktop.DBus.Error.IOError",
                           "message": "Input/output error"}],
               "after": "repeat"}}})json"));

    // Without --probe, nothing is sent.
    sim.clearCalls();
    // The record was cleared just before, so a send found below can't stem from the probes of the
    // first capture.
    const ProgramRun quiet = capture();
    EXPECT_EQ(quiet.exitCode, 0) << quiet.err;
    EXPECT_FALSE(parseFixture(quiet.out).contains("mctp"));
    for (const json& call : sim.calls())
    {
        EXPECT_NE(call["member"], "SendReceiveMctpMessagePayload");
    }

    // The replay answers the library as the endpoint did.
    sim.stop();
    // `sim` is still in scope, so it was stopped by hand instead of by the end of a block. The
    // replay takes over its place on the bus.
    Simulator replay(captured);
    // Sends the same payload as the first probe to EID 8 and so meets the first step of the
    // captured script, the four bytes 7e 10 00 aa.
    const ProgramRun send = runTool({"send", "--vendor", "1000", "--eid", "8",
                                     "--bus", busAddress(), "7e10"});
    EXPECT_EQ(send.exitCode, 0) << send.err;
    EXPECT_EQ(send.out, "EID 8 answered 4 bytes\n7e 10 00 aa\n");
}

// A service that serves its objects through sd-bus object vtables, as the
// BMC's daemons do, on its own thread: introspection lists its nodes and
// interfaces, and sd-bus answers what the vtables do not.
class VtableService
{
  public:
    // `r` carries the first failure through the constructor: once it is negative, the later steps
    // are skipped, and a single check at the end reports it.
    explicit VtableService(const std::string& name)
    {
        int r = connectTo(busAddress(), &bus);
        for (const char* path : {"/xyz/openbmc_project/mctp/device/8",
                                 "/xyz/openbmc_project/mctp/device/12"})
        {
            if (r >= 0)
            {
                // No slot is asked for, so the registration belongs to the bus connection and ends
                // with it. The same goes for the other tables.
                r = sd_bus_add_object_vtable(
                    bus, nullptr, path,
                    "xyz.openbmc_project.Inventory.Decorator.PCIDevice",
                    pciDevice, nullptr);
            }
            if (r >= 0)
            {
                r = sd_bus_add_object_vtable(
                    bus, nullptr, path, "xyz.openbmc_project.MCTP.Endpoint",
                    endpoint, nullptr);
            }
        }
        // Only EID 8 has vendor-defined messages; EID 12 answers Get of a
        // vendor ID that neither introspection nor GetAll shows.
        if (r >= 0)
        {
            r = sd_bus_add_object_vtable(
                bus, nullptr, "/xyz/openbmc_project/mctp/device/8",
                "xyz.openbmc_project.MCTP.PCIVendorDefined", vendorDefined,
                nullptr);
        }
        if (r >= 0)
        {
            r = sd_bus_add_object_vtable(
                bus, nullptr, "/xyz/openbmc_project/mctp/device/12",
                "xyz.openbmc_project.MCTP.PCIVendorDefined", hiddenVendor,
                nullptr);
        }
        if (r >= 0)
        {
            // The name is requested last. Whoever finds the name on the bus then finds the objects
            // already in place.
            r = sd_bus_request_name(bus, name.c_str(), 0);
        }
        if (r < 0)
        {
            // The destructor doesn't run when a constructor throws, so the connection has to be
            // released here.
            sd_bus_flush_close_unref(bus);
            throw std::runtime_error(
                std::string("vtable service: ") + std::strerror(-r));
        }
        // Started as the last step. From here on the connection is used by this thread alone until
        // the destructor has joined it, since an sd-bus connection must not be used from two
        // threads at once.
        thread = std::thread([this] {
            while (!stopping)
            {
                // Zero means nothing is left to do. While messages are pending, the loop goes
                // round without waiting.
                if (sd_bus_process(bus, nullptr) == 0)
                {
                    // The wait is 50000 microseconds at most, so `stopping` is noticed within
                    // about 50 ms on a quiet bus.
                    sd_bus_wait(bus, 50000);
                }
            }
        });
    }
    ~VtableService()
    {
        // The order matters: raise the flag, wait for the thread to leave its loop, and only then
        // release the connection it was using.
        stopping = true;
        thread.join();
        sd_bus_flush_close_unref(bus);
    }
    // Not copyable: the thread holds `this`, and two copies would both release the same
    // connection.
    VtableService(const VtableService&) = delete;
    VtableService& operator=(const VtableService&) = delete;

  private:
    // One getter for three properties. Bus is the EID from the path plus one, and the others are
    // 0: ".../device/8" gives Bus 9 and ".../device/12" gives 13.
    static int byteFromPath(sd_bus*, const char* path, const char*,
                            const char* property, sd_bus_message* reply, void*,
                            sd_bus_error*)
    {
        const std::string eid = std::strrchr(path, '/') + 1;
        // Must be exactly one byte wide, because sd-bus reads a "y" through the pointer passed
        // below as a single byte.
        const std::uint8_t value =
            std::string_view(property) == "Bus"
                ? static_cast<std::uint8_t>(std::stoi(eid) + 1)
                : 0;
        return sd_bus_message_append_basic(reply, 'y', &value);
    }
    static int eidFromPath(sd_bus*, const char* path, const char*, const char*,
                           sd_bus_message* reply, void*, sd_bus_error*)
    {
        // The EID is the last part of the path, so the registered paths have to end in a decimal
        // number.
        const auto eid =
            static_cast<std::uint8_t>(std::stoi(std::strrchr(path, '/') + 1));
        return sd_bus_message_append_basic(reply, 'y', &eid);
    }
    static int vendorId(sd_bus*, const char*, const char*, const char*,
                        sd_bus_message* reply, void*, sd_bus_error*)
    {
        // For type "s" the string pointer itself is passed, not the address of one as for the byte
        // above.
        return sd_bus_message_append_basic(reply, 's', "0x1000");
    }
    static int messageTypes(sd_bus*, const char*, const char*, const char*,
                            sd_bus_message* reply, void*, sd_bus_error*)
    {
        // An array is given as its length and then its items: two numbers, 1 and 0x7e, which the
        // capture shows as [1, 126].
        return sd_bus_message_append(reply, "aq", 2, 1, 0x7e);
    }
    static int broken(sd_bus*, const char*, const char*, const char*,
                      sd_bus_message*, void*, sd_bus_error* error)
    {
        // Returns a negative number besides filling in the error, and that makes sd-bus answer the
        // read with this error instead of a value.
        return sd_bus_error_set(error, "xyz.openbmc_project.Error.NotReady",
                                "not ready");
    }

    // sd-bus goes on using a table after it is registered, so these are static and outlive each
    // connection. The zero offsets play no part, as the getters ignore their user data.
    static constexpr sd_bus_vtable pciDevice[] = {
        SD_BUS_VTABLE_START(0), SD_BUS_PROPERTY("Bus", "y", byteFromPath, 0, 0),
        SD_BUS_PROPERTY("Device", "y", byteFromPath, 0, 0),
        SD_BUS_PROPERTY("Function", "y", byteFromPath, 0, 0),
        SD_BUS_VTABLE_END};
    // NetworkId fails on each read, but introspection still gives its type. This is how the
    // capture can write "type": "u" next to the error.
    static constexpr sd_bus_vtable endpoint[] = {
        SD_BUS_VTABLE_START(0), SD_BUS_PROPERTY("EID", "y", eidFromPath, 0, 0),
        SD_BUS_PROPERTY("NetworkId", "u", broken, 0, 0), SD_BUS_VTABLE_END};
    static constexpr sd_bus_vtable vendorDefined[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("VendorID", "s", vendorId, 0, 0),
        SD_BUS_PROPERTY("MessageTypeProperty", "aq", messageTypes, 0, 0),
        SD_BUS_VTABLE_END};

    // The flag stands twice: on the start entry for the interface as a whole, and on the property
    // for that entry. A Get that names the property is still answered.
    static constexpr sd_bus_vtable hiddenVendor[] = {
        SD_BUS_VTABLE_START(SD_BUS_VTABLE_HIDDEN),
        SD_BUS_PROPERTY("VendorID", "s", vendorId, 0, SD_BUS_VTABLE_HIDDEN),
        SD_BUS_VTABLE_END};

    sd_bus* bus = nullptr;
    // Atomic, because the destructor sets it on one thread while the loop reads it on another.
    std::atomic<bool> stopping = false;
    // Stays empty until the constructor has succeeded. If the constructor throws, an empty thread
    // may be destroyed, whereas destroying a running one would end the program.
    std::thread thread;
};

TEST(CaptureTest, ReadsEveryInterfaceAnIntrospectableServiceLists)
{
    // The simulator is the mapper only; the endpoints are the vtable
    // service's, whose paths the mapper lists from this fixture. What the
    // library reads and introspection hides (EID 12's vendor ID) is
    // captured too.
    Board board;
    // These values have to match what VtableService answers: Bus is the EID plus one, so 9 for EID
    // 8 and 13 for EID 12.
    board.endpoint(8, 0x1000, 9, 0, 0);
    board.endpointAt(endpointPath(12), missing, byte(13), byte(0), byte(0));
    // Limits the simulator to the mapper's name, which leaves the MCTP name free for the service
    // started next.
    Simulator mapper(board.fixture, {.services = {mapperService}});
    VtableService daemon(mctpService);

    const ProgramRun run = capture();
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const json captured = parseFixture(run.out);
    // Path 12 comes before path 8 because paths are ordered as text. EID 12 also shows its hidden
    // vendor ID, and both failing NetworkId properties keep their error, message and type.
    const json expected = json::parse(R"json([
      {"service": "xyz.openbmc_project.MCTP_PCIe",
       "path": "/xyz/openbmc_project/mctp/device/12",
       "interfaces": {
         "xyz.openbmc_project.Inventory.Decorator.PCIDevice": {
           "Bus": {"type": "y", "value": 13},
           "Device": {"type": "y", "value": 0},
           "Function": {"type": "y", "value": 0}},
         "xyz.openbmc_project.MCTP.Endpoint": {
           "EID": {"type": "y", "value": 12},
           "NetworkId": {"error": "xyz.openbmc_project.Error.NotReady",
                         "message": "not ready", "type": "u"}},
         "xyz.openbmc_project.MCTP.PCIVendorDefined": {
           "VendorID": {"type": "s", "value": "0x1000"}}}},
      {"service": "xyz.openbmc_project.MCTP_PCIe",
       "path": "/xyz/openbmc_project/mctp/device/8",
       "interfaces": {
         "xyz.openbmc_project.Inventory.Decorator.PCIDevice": {
           "Bus": {"type": "y", "value": 9},
           "Device": {"type": "y", "value": 0},
           "Function": {"type": "y", "value": 0}},
         "xyz.openbmc_project.MCTP.Endpoint": {
           "EID": {"type": "y", "value": 8},
           "NetworkId": {"error": "xyz.openbmc_project.Error.NotReady",
                         "message": "not ready", "type": "u"}},
         "xyz.openbmc_project.MCTP.PCIVendorDefined": {
           "MessageTypeProperty": {"type": "aq", "value": [1, 126]},
           "VendorID": {"type": "s", "value": "0x1000"}}}}])json");
    EXPECT_EQ(captured["objects"], expected);
    // The mapper and the MCTP daemon are running here, so the SMBIOS service is the one name left
    // without an owner.
    EXPECT_EQ(captured["absent"], json::array({smbiosService}));
}

TEST(CaptureArgumentsTest, BadCommandLinesExitTwoAndAskNothing)
{
    struct Case
    {
        std::vector<std::string> args;
        std::string err;
    };
    // Offsets in a payload count from after the colon: in "8:7g" the "g" is at payload offset 1,
    // although it is the fourth character of the argument.
    const std::vector<Case> cases = {
        {{"--probe", "8"},
         "mpcitool: --probe \"8\": expected EID:HEX, e.g. 8:7e1000"},
        {{"--probe", "256:7e"},
         "mpcitool: --probe \"256:7e\": \"256\" is not an endpoint ID "
         "(decimal, 0 to 255)"},
        {{"--probe", ":7e"},
         "mpcitool: --probe \":7e\": \"\" is not an endpoint ID (decimal, 0 "
         "to 255)"},
        {{"--probe", "8:"},
         "mpcitool: --probe \"8:\": no payload: at least one byte, the MCTP "
         "message type"},
        {{"--probe", "8:7e1"},
         "mpcitool: --probe \"8:7e1\": not whole bytes: hex digits go in "
         "pairs"},
        {{"--probe", "8:7g"},
         "mpcitool: --probe \"8:7g\": not a hex digit at payload offset 1"},
        {{"--bus", ""},
         "mpcitool: --bus needs an address, e.g. unix:path=/tmp/bus"},
        {{"--vendor", "1000"},
         "mpcitool: The following arguments were not expected: 1000 --vendor "
         "(see --help)"},
    };
    // The empty board is there to record calls: the check after the loop shows that none of the
    // refused command lines reached it.
    Simulator sim(Board().fixture);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::vector<std::string> args = {"capture"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProgramRun run = runTool(args);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.out, "");
        // Comparing with a list of one element also checks that nothing else, such as a usage
        // text, was written to stderr.
        EXPECT_EQ(linesOf(run.err), std::vector<std::string>{c.err});
    }
    EXPECT_THAT(sim.calls(), IsEmpty());
}

// Exit code 1 is for a command line that was fine but couldn't be carried out, as opposed to 2 for
// a bad one.
TEST(CaptureArgumentsTest, AnUnreachableBusExitsOne)
{
    const ProgramRun run =
        runTool({"capture", "--bus", "unix:path=/nonexistent/bus"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(linesOf(run.err),
              std::vector<std::string>{
                  "mpcitool: capture: sd_bus_start unix:path=/nonexistent/bus: "
                  "No such file or directory"});
}

// Help that was asked for is a success: it goes to stdout, and stderr stays empty.
TEST(CaptureArgumentsTest, HelpNamesTheOptions)
{
    const ProgramRun run = runTool({"capture", "--help"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_THAT(run.out, HasSubstr("--probe EID:HEX"));
    EXPECT_THAT(run.out, HasSubstr("--bus ADDRESS"));
    EXPECT_EQ(run.err, "");
}

} // namespace
} // namespace mpci::test
