// SPDX-License-Identifier: Apache-2.0
// mpci-sim as a process: the call log, its command line and fixture
// diagnostics, which names it serves, release/retake and clean stops.
#include "bus_environment.hpp"
#include "private_bus.hpp"
#include "sim_client.hpp"
#include "simulator.hpp"
#include "temp_dir.hpp"
#include "text_lines.hpp"

#include <signal.h>
#include <time.h>

#include <cstdint>
#include <fstream>

#include <gtest/gtest.h>

#ifndef MPCI_SOURCE_ROOT
#error "MPCI_SOURCE_ROOT must name the source tree"
#endif

namespace mpci::test
{
namespace
{

using nlohmann::json;

constexpr const char* device8 = "/xyz/openbmc_project/mctp/device/8";
constexpr const char* vendorDefined =
    "xyz.openbmc_project.MCTP.PCIVendorDefined";
// What the bus itself answers when nobody owns the called name. An error from a running service
// has another name, which lets probe() tell the two apart.
constexpr const char* serviceUnknown =
    "org.freedesktop.DBus.Error.ServiceUnknown";

// The three scripted responses differ so that an answer shows how many exchanges the simulator has
// handled: [[1]] is the first, [[2]] the second. There is no entry for the object mapper, which is
// served without one.
const json fixture = json::parse(R"json({
  "objects": [
    {"service": "xyz.openbmc_project.MCTP_PCIe",
     "path": "/xyz/openbmc_project/mctp/device/8",
     "interfaces": {"xyz.openbmc_project.MCTP.PCIVendorDefined": {
        "VendorID": {"type": "s", "value": "0x1000"}}}},
    {"service": "xyz.openbmc_project.Smbios.MDR_V2",
     "path": "/xyz/openbmc_project/inventory/system/board/MainBoard/pcie_card1",
     "interfaces": {"xyz.openbmc_project.Inventory.Item.AdditionalInformation": {
        "VendorId": {"type": "s", "value": "0x1000"}}}}
  ],
  "mctp": {"endpoints": {"8": {"script": [{"respond": "01"}, {"respond": "02"},
                                          {"respond": "03"}]}}}
})json");

// Whether each of the three services answers a call.
struct Reachable
{
    // The tests fill this struct by position, so the order mapper, mctp, smbios must stay: {true,
    // false, true} means that only the MCTP daemon is away.
    bool mapper;
    bool mctp;
    bool smbios;
};

// Makes one harmless call to each service. None of them is an MCTP exchange, so probing does not
// use up the endpoint's script, and a test can probe between two sendPayload calls.
Reachable probe(SimClient& client)
{
    auto answered = [](const CallResult& r) {
        // Any reply counts, even an error, because only a running service can send one. The result
        // therefore depends on who owns the name, not on what the fixture holds.
        return r.error != serviceUnknown;
    };
    // Braced initialisers are evaluated from left to right, so the calls are made in the order of
    // the fields.
    return {
        answered(client.subTreePaths("/", 0, {vendorDefined})),
        answered(client.getProperty(mctpService, device8, vendorDefined,
                                    "VendorID")),
        answered(client.getProperty(
            smbiosService,
            "/xyz/openbmc_project/inventory/system/board/MainBoard/pcie_card1",
            "xyz.openbmc_project.Inventory.Item.AdditionalInformation",
            "VendorId")),
    };
}

// Compares the services one by one, with a label each, so a failure names every service that is in
// the wrong state.
void expectReachable(SimClient& client, Reachable expected)
{
    const Reachable got = probe(client);
    EXPECT_EQ(got.mapper, expected.mapper) << "object mapper";
    EXPECT_EQ(got.mctp, expected.mctp) << "MCTP daemon";
    EXPECT_EQ(got.smbios, expected.smbios) << "SMBIOS service";
}

// Makes four known calls and compares the log with them line by line, in order. The results of the
// calls are not looked at, as the last one is meant to be refused.
TEST(SimCallLogTest, EachCallIsOneLineWithItsDestinationAndArguments)
{
    Simulator sim(fixture);
    SimClient client;
    timespec before{};
    // This reading and the one after the log is read enclose the exchange, so its time must lie
    // between them.
    clock_gettime(CLOCK_MONOTONIC, &before);
    client.getProperty(mctpService, device8, vendorDefined, "VendorID");
    client.subTreePaths("/xyz/openbmc_project/mctp/device", 0,
                        {"xyz.openbmc_project.Inventory.Decorator.PCIDevice"});
    client.sendPayload(8, {0x7e, 0x10}, 65535);
    client.getProperty(mctpService, "/xyz/openbmc_project/mctp/device/abc",
                       vendorDefined, "VendorID"); // refused, still logged

    // Bytes are logged as numbers, so the payload 0x7e, 0x10 appears as [126, 16]. Only the
    // exchange has "held" and a time; the property and mapper calls have just their address and
    // arguments.
    const std::vector<json> expected = {
        json::parse(R"json({"service": "xyz.openbmc_project.MCTP_PCIe",
            "path": "/xyz/openbmc_project/mctp/device/8",
            "interface": "org.freedesktop.DBus.Properties", "member": "Get",
            "args": ["xyz.openbmc_project.MCTP.PCIVendorDefined", "VendorID"]})json"),
        json::parse(R"json({"service": "xyz.openbmc_project.ObjectMapper",
            "path": "/xyz/openbmc_project/object_mapper",
            "interface": "xyz.openbmc_project.ObjectMapper",
            "member": "GetSubTreePaths",
            "args": ["/xyz/openbmc_project/mctp/device", 0,
                     ["xyz.openbmc_project.Inventory.Decorator.PCIDevice"]]})json"),
        json::parse(R"json({"service": "xyz.openbmc_project.MCTP_PCIe",
            "path": "/xyz/openbmc_project/mctp",
            "interface": "xyz.openbmc_project.MCTP.Base",
            "member": "SendReceiveMctpMessagePayload",
            "args": [8, [126, 16], 65535], "held": 0})json"),
        json::parse(R"json({"service": "xyz.openbmc_project.MCTP_PCIe",
            "path": "/xyz/openbmc_project/mctp/device/abc",
            "interface": "org.freedesktop.DBus.Properties", "member": "Get",
            "args": ["xyz.openbmc_project.MCTP.PCIVendorDefined", "VendorID"]})json"),
    };
    // The exchange's line also says when it came, on the clock this
    // process shares with the simulator.
    std::vector<json> calls = sim.calls();
    // Without this check a short log would make calls[2] read past the end.
    ASSERT_EQ(calls.size(), expected.size());
    // The time differs on each run, so it is taken out before the comparison and checked on its
    // own. If it were missing, the lookup would give null, which the type check further down
    // reports.
    const json at = calls[2]["atUs"];
    calls[2].erase("atUs");
    EXPECT_EQ(calls, expected);
    timespec after{};
    clock_gettime(CLOCK_MONOTONIC, &after);
    // Must come before get(), which throws on a value that is not a number.
    ASSERT_TRUE(at.is_number_unsigned()) << at;
    // Seconds and nanoseconds become microseconds: 12 s and 345678901 ns give 12000000 + 345678 =
    // 12345678. The division rounds down, so a call within the same microsecond as the first
    // reading still passes.
    EXPECT_GE(at.get<uint64_t>(), uint64_t(before.tv_sec) * 1000000 +
                                      uint64_t(before.tv_nsec) / 1000);
    EXPECT_LE(at.get<uint64_t>(), uint64_t(after.tv_sec) * 1000000 +
                                      uint64_t(after.tv_nsec) / 1000);

    // After this the log holds only what follows, so the next exchange is at index 0.
    sim.clearCalls();
    EXPECT_EQ(sim.calls(), std::vector<json>{});
    client.sendPayload(8, {}, 0);
    const auto cleared = sim.calls();
    ASSERT_EQ(cleared.size(), 1U);
    // An empty payload and a zero must be logged as they are, not left out.
    EXPECT_EQ(cleared[0]["args"], json::parse("[8, [], 0]"));
}

// Turning off the log must not change the service. Asking for the calls then throws instead of
// giving an empty list, which a test could take for "nothing was called".
TEST(SimCallLogTest, WithoutALogTheSimulatorStillServes)
{
    Simulator sim(fixture, {.callLog = false});
    SimClient client;
    EXPECT_TRUE(client.sendPayload(8, {0x7e}).ok());
    EXPECT_THROW(sim.calls(), std::logic_error);
}

// Each case is one fixture the simulator must refuse at startup. The message gives the file, the
// line, a JSON pointer to the place and the reason, and the whole text is compared, so any change
// of wording has to be made here too.
TEST(SimCommandLineTest, BadFixturesExitTwoWithOneLineNamingThePlace)
{
    TempDir dir;
    struct Case
    {
        const char* fault;
        // Line breaks inside the raw strings count, as the expected line number is taken from this
        // text. Reindenting is harmless, but joining or splitting lines changes the result.
        const char* content;
        const char* line; // after "mpci-sim: <file>"
    };
    const Case cases[] = {
        {"syntax error without its line",
         "{\n  \"objects\": [\n    {,\n  ]\n}\n",
         ":3: syntax error while parsing object key - unexpected ','; "
         "expected string literal"},
        {"a type that is no signature accepted",
         R"json({"objects": [{"service": "xyz.openbmc_project.MCTP_PCIe",
             "path": "/a", "interfaces": {"xyz.A": {"P": {"type": "zz",
             "value": 1}}}}]})json",
         ":2: /objects/0/interfaces/xyz.A/P/type: type \"zz\" is not a D-Bus "
         "signature"},
        {"two types accepted as one",
         R"json({"objects": [{"service": "xyz.openbmc_project.MCTP_PCIe",
             "path": "/a", "interfaces": {"xyz.A": {"P": {"type": "ss",
             "value": 1}}}}]})json",
         ":2: /objects/0/interfaces/xyz.A/P/type: type \"ss\" is not a single "
         "complete D-Bus type"},
        {"a byte out of range accepted",
         R"json({"objects": [{"service": "xyz.openbmc_project.MCTP_PCIe",
             "path": "/a", "interfaces": {"xyz.A": {"Bus": {"type": "y",
             "value": 256}}}}]})json",
         ":3: /objects/0/interfaces/xyz.A/Bus/value: value 256 does not fit "
         "type \"y\" (0..255)"},
        {"an array element of the wrong kind accepted",
         R"json({"objects": [{"service": "xyz.openbmc_project.MCTP_PCIe",
             "path": "/a", "interfaces": {"xyz.A": {"P": {"type": "as",
             "value": ["a",
                       2]}}}}]})json",
         ":4: /objects/0/interfaces/xyz.A/P/value/1: type \"s\" needs a "
         "string, not 2"},
        {"a dictionary key of the wrong kind accepted",
         R"json({"objects": [{"service": "xyz.openbmc_project.MCTP_PCIe",
             "path": "/a", "interfaces": {"xyz.A": {"P": {"type": "a{us}",
             "value": {"1": "a",
                       "x":
                         "b"}}}}}]})json",
         ":4: /objects/0/interfaces/xyz.A/P/value/x: dictionary key \"x\" is "
         "not a decimal integer"},
        {"a missing member accepted",
         R"json({"objects": [{"service": "xyz.openbmc_project.MCTP_PCIe",
             "path": "/a", "interfaces": {"xyz.A": {
               "P": {"type": "s"}}}}]})json",
         ":3: /objects/0/interfaces/xyz.A/P: missing member \"value\""},
        {"a bad interface name accepted",
         R"json({"objects": [{"service": "xyz.openbmc_project.MCTP_PCIe",
             "path": "/a", "interfaces": {
               "no-dots":
                 {}}}]})json",
         ":3: /objects/0/interfaces/no-dots: \"no-dots\" is not a D-Bus "
         "interface name"},
        {"an empty path accepted",
         R"json({"objects": [{"service": "xyz.openbmc_project.MCTP_PCIe",
             "path": "", "interfaces": {}}]})json",
         ":2: /objects/0/path: a path must be a non-empty string without NUL"},
        {"an unknown service accepted",
         R"json({"absent": ["xyz.openbmc_project.ObjectMapper",
                        "xyz.openbmc_project.Nope"]})json",
         ":2: /absent/1: \"xyz.openbmc_project.Nope\" is not a simulated "
         "service (xyz.openbmc_project.ObjectMapper, "
         "xyz.openbmc_project.MCTP_PCIe, xyz.openbmc_project.Smbios.MDR_V2)"},
        {"a member of the wrong type accepted",
         R"json({"mctp": {"endpoints": {"8": {"script":
             "none"}}}})json",
         ":2: /mctp/endpoints/8/script: expected an array of outcomes, not "
         "\"none\""},
        {"a misspelt member ignored, or not named at its key",
         R"json({"mctp": {"endpoints": {"8": {
             "failfirst":
               1}}}})json",
         ":2: /mctp/endpoints/8/failfirst: unknown member \"failfirst\" "
         "(expected \"failFirst\", \"script\", \"after\", \"default\", "
         "\"answer\")"},
        {"an EID above 255 accepted",
         R"json({"mctp": {"endpoints": {
             "256": {}}}})json",
         ":2: /mctp/endpoints/256: endpoint key \"256\" is not an EID in "
         "decimal (0 to 255)"},
        {"an outcome of two kinds accepted",
         R"json({"mctp": {"endpoints": {"8": {"default": {"echo": true,
             "respond": "01"}}}}})json",
         ":1: /mctp/endpoints/8/default: an outcome has one of respond, "
         "respondLength, echo, error, reply, noResponse; this one has "
         "\"respond\" and \"echo\""},
        {"a repeated key taken silently, or not named at the second",
         "{\"objects\": [],\n \"absent\": [],\n \"objects\": []}",
         ":3: /objects: duplicate key (first given on line 1)"},
        {"a repeated key in a nested object taken silently",
         R"json({"mctp": {"endpoints": {"8": {"failFirst": 1,
             "failFirst": 2}}}})json",
         ":2: /mctp/endpoints/8/failFirst: duplicate key (first given on "
         "line 1)"},
        {"a path no service can have served without the unreal mapper",
         R"json({"objects": [{"service": "xyz.openbmc_project.MCTP_PCIe",
             "path": "/a/", "interfaces": {}}]})json",
         ":2: /objects/0/path: \"/a/\" is not an object path, so no service "
         "can have it; only an unreal mapper (\"unreal\": {\"mapperOrder\": "
         "\"fixture\"}) lists it"},
        {"an unreal setting of an unknown value accepted",
         R"json({"unreal": {
             "mapperOrder": "random"}})json",
         ":2: /unreal/mapperOrder: mapperOrder must be \"fixture\" or "
         "\"sorted\", not \"random\""},
        {"an interface of the simulator itself taken from the fixture",
         R"json({"objects": [{"service": "xyz.openbmc_project.MCTP_PCIe",
             "path": "/xyz/openbmc_project/mctp", "interfaces": {
               "xyz.openbmc_project.MCTP.Base": {}}}]})json",
         ":2: /objects/0/interfaces: mpci-sim serves this interface itself"},
        {"odd hex accepted, or comments taken for structure",
         R"json(// a { comment } with "quotes"
             {"mctp": {"endpoints": {"8": {"script": [
               /* } ] */ {"respond": "00"},
               {"respond": "7e1"}]}}}})json",
         ":4: /mctp/endpoints/8/script/1/respond: \"7e1\" is not hex bytes: "
         "odd number of digits"},
        {"repeat of an empty script accepted",
         R"json({"mctp": {"endpoints": {"8": {
             "after": "repeat"}}}})json",
         ":2: /mctp/endpoints/8/after: after \"repeat\" needs a non-empty "
         "script"},
        {"a fault's pointer not escaped, or a bad error name accepted",
         R"json({"mapper": {"faults": {
             "/a/b": {"error": "bad name"}}}})json",
         ":2: /mapper/faults/~1a~1b/error: \"bad name\" is not a D-Bus error "
         "name"},
        {"a mapper lag of the wrong kind accepted",
         R"json({"mapper": {
             "lagMs": -1}})json",
         ":2: /mapper/lagMs: expected an integer from 0 to 3600000, not -1"},
        {"an event of no known action accepted",
         R"json({"timelines": {"t": {"events": [
             {"atMs": 0, "reboot": {}}]}}})json",
         ":2: /timelines/t/events/0/reboot: unknown member \"reboot\" "
         "(expected \"atMs\", \"addObject\", \"removeObject\", "
         "\"setProperty\", \"leaveBus\", \"joinBus\", \"endpointMessage\")"},
        {"an answer of two kinds accepted",
         R"json({"mctp": {"endpoints": {"8": {"answer": {"status": 0,
             "error": true}}}}})json",
         ":1: /mctp/endpoints/8/answer: an answer has one of status, error"},
        {"a message payload that is no hex accepted",
         R"json({"timelines": {"t": {"events": [{"atMs": 0,
             "endpointMessage": {"eid": 8, "tag": 0, "payload": "7e1"}}]}}})json",
         ":2: /timelines/t/events/0/endpointMessage/payload: \"7e1\" is not "
         "hex bytes"},
        {"an event of two actions accepted",
         R"json({"timelines": {"t": {"events": [
             {"atMs": 0, "joinBus": {"service": "xyz.openbmc_project.MCTP_PCIe"},
              "leaveBus": {"service": "xyz.openbmc_project.MCTP_PCIe"}}]}}})json",
         ":2: /timelines/t/events/0: an event has one of addObject, "
         "removeObject, setProperty, leaveBus, joinBus, endpointMessage; this "
         "one has "
         "\"leaveBus\" and \"joinBus\""},
        {"events out of time order accepted",
         R"json({"timelines": {"t": {"events": [
             {"atMs": 10, "joinBus": {"service": "xyz.openbmc_project.MCTP_PCIe"}},
             {"atMs": 5, "joinBus": {"service": "xyz.openbmc_project.MCTP_PCIe"}}]}}})json",
         ":3: /timelines/t/events/1/atMs: atMs 5 is before the previous "
         "event's 10"},
        {"an added object no object manager announces accepted",
         R"json({"timelines": {"t": {"events": [{"atMs": 0, "addObject":
             {"service": "xyz.openbmc_project.Smbios.MDR_V2",
              "path": "/xyz/openbmc_project/mctp/device/8",
              "interfaces": {"xyz.A": {}}}}]}}})json",
         ":3: /timelines/t/events/0/addObject/path: "
         "\"/xyz/openbmc_project/mctp/device/8\" is not below the object "
         "manager of xyz.openbmc_project.Smbios.MDR_V2 "
         "(/xyz/openbmc_project/inventory)"},
        {"a timeline that starts at an unknown moment accepted",
         R"json({"timelines": {"t": {"start": "boot",
             "events": []}}})json",
         ":1: /timelines/t/start: start must be \"load\" or \"call\", not "
         "\"boot\""},
        {"a fixture that is no object accepted", "// a list\n[]",
         ":2: /: expected a fixture object, not []"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.fault);
        // Each case writes the same file name again, so only the content differs between runs.
        const auto file = dir.write("f.json", c.content);
        // The bus address is a working one, so a fixture accepted by mistake does not end in a
        // connection error.
        const SimRun run =
            runSimulator({"--fixture", file.string(), "--bus", busAddress()});
        EXPECT_EQ(run.exitCode, 2);
        // Comparing all of the error output also proves that nothing is printed before or after
        // the one line.
        EXPECT_EQ(run.err, "mpci-sim: " + file.string() + c.line + "\n");
        EXPECT_EQ(run.out, "");
    }
}

// A property of type `type` whose value is `value`, in a fixture.
std::string fixtureWith(const std::string& type, const std::string& value)
{
    return R"json({"objects": [{"service": "xyz.openbmc_project.MCTP_PCIe",
        "path": "/a", "interfaces": {"xyz.A": {"P": {"type": ")json" +
           type + "\", \"value\": " + value + "}}}}]}";
}

// Variants around a byte: {"type": "v", "value": ...} `depth` times.
std::string variants(std::size_t depth)
{
    // The byte in the middle is not counted in the depth. Used as the value of a property of type
    // "v", the text gives one level more than depth, since the property is itself a variant:
    // variants(63) makes 64 levels.
    return repeated(R"({"type": "v", "value": )", depth) +
           R"({"type": "y", "value": 1})" + repeated("}", depth);
}

// D-Bus limits arrays, structures and the total depth separately. A single signature can be within
// the limits and still exceed them once a variant puts it inside another value, so the cases here
// nest across variants.
TEST(SimCommandLineTest, ValuesNestedDeeperThanDBusAllowsAreRefused)
{
    TempDir dir;
    const std::string tooDeep =
        ": the value nests deeper than D-Bus allows (at most 32 arrays, 32 "
        "structures, 64 levels in all, variants included)";
    const std::string at = ":2: /objects/0/interfaces/xyz.A/P/value";
    struct Case
    {
        const char* fault;
        std::string content;
        // The pointer must name the first level that is too deep, so it is built with the same
        // counts as the content.
        std::string line; // empty: the fixture loads
    };
    // Both signatures use exactly the 32 levels allowed and are valid alone. The one array or
    // structure that the cases put around the variant makes it 33.
    const std::string arrays32 = repeated("a", 32) + "y";
    const std::string structs32 = repeated("(", 32) + "y" + repeated(")", 32);
    // For the variants, /value leads to the contents of the first one, and 64 more steps lead to
    // those of the 65th. For the arrays, the outer one is level 1, /0/value is level 2, and 31
    // steps of /0 reach level 33. With the variant that is only 34 levels in all, so it is the
    // limit of 32 that refuses it, not the one of 64.
    const Case cases[] = {
        {"64 levels of variants refused", fixtureWith("v", variants(63)), ""},
        {"65 levels of variants accepted", fixtureWith("v", variants(64)),
         at + repeated("/value", 64) + tooDeep},
        {"33 arrays across a variant accepted",
         fixtureWith("av", R"([{"type": ")" + arrays32 + R"(", "value": )" +
                               repeated("[", 32) + repeated("]", 32) + "}]"),
         at + "/0/value" + repeated("/0", 31) + tooDeep},
        {"33 structures across a variant accepted",
         fixtureWith("(v)",
                     R"([{"type": ")" + structs32 + R"(", "value": )" +
                         repeated("[", 32) + "1" + repeated("]", 32) + "}]"),
         at + "/0/value" + repeated("/0", 31) + tooDeep},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.fault);
        const auto file = dir.write("f.json", c.content);
        // Nothing listens at this address. A fixture that loads therefore ends the program with
        // status 1 at the connection, and a refused one ends it earlier with 2, so no run keeps
        // serving.
        const SimRun run = runSimulator({"--fixture", file.string(), "--bus",
                                         "unix:path=/nonexistent/bus"});
        if (c.line.empty())
        {
            // Loaded, then failed to connect.
            EXPECT_EQ(run.exitCode, 1) << run.err;
        }
        else
        {
            EXPECT_EQ(run.exitCode, 2);
            EXPECT_EQ(run.err, "mpci-sim: " + file.string() + c.line + "\n");
        }
    }
}

// Nesting this deep has to stop at a fixed limit while the file is read, instead of being followed
// to its end. The message must stay short as well: a full pointer would need 20000 times "/value",
// which is 120000 characters.
TEST(SimCommandLineTest, AFixtureNested20000DeepIsRefusedInOneShortLine)
{
    TempDir dir;
    const auto file = dir.write("f.json", fixtureWith("v", variants(20000)));
    const SimRun run = runSimulator(
        {"--fixture", file.string(), "--bus", "unix:path=/nonexistent/bus"});
    EXPECT_EQ(run.exitCode, 2);
    // The prefix ends at the property, because how far the pointer goes on depends on where the
    // limit is met.
    const std::string start =
        "mpci-sim: " + file.string() + ":2: /objects/0/interfaces/xyz.A/P";
    // rfind with position 0 can match only at the start, so this tests that the output begins with
    // the prefix. The failure text is cut to 300 characters in case the output is long.
    EXPECT_EQ(run.err.rfind(start, 0), 0U) << run.err.substr(0, 300);
    EXPECT_NE(run.err.find(": nested deeper than 128 levels\n"),
              std::string::npos);
    // The only line break must be the one that ends the message.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
    // The pointer stops where the nesting became too deep.
    EXPECT_LT(run.err.size(), 1024U);
}

// Separates the two exit codes: 2 for arguments or files the caller has to change, 1 for a bus
// that cannot be used.
TEST(SimCommandLineTest, BadArgumentsExitTwoAndBusFailuresExitOne)
{
    TempDir dir;
    // An empty object is a complete fixture, so in the cases that use it the error can only come
    // from the other arguments.
    const std::string good = dir.write("good.json", "{}").string();
    struct Case
    {
        const char* fault;
        std::vector<std::string> args;
        int exitCode;
        std::string err;
    };
    // Options are accepted both as "--option value" and as "--option=value". The repeated
    // --control uses one form each, so the check for a second name must cover both. A file that
    // cannot be opened counts as a wrong argument and gives 2, while the unreachable bus gives 1.
    const Case cases[] = {
        {"missing fixture accepted",
         {},
         2,
         "mpci-sim: --fixture FILE is required (see --help)\n"},
        {"unknown option accepted",
         {"--fixture", good, "--bogus"},
         2,
         "mpci-sim: unknown argument \"--bogus\" (see --help)\n"},
        {"option without value accepted",
         {"--fixture"},
         2,
         "mpci-sim: --fixture needs a value\n"},
        {"unknown service accepted",
         {"--fixture", good, "--service", "xyz.openbmc_project.Nope"},
         2,
         "mpci-sim: --service xyz.openbmc_project.Nope: not a simulated "
         "service\n"},
        {"a unique name taken for the control service",
         {"--fixture", good, "--control", ":1.7"},
         2,
         "mpci-sim: --control :1.7: not a well-known bus name\n"},
        {"a second control name taken",
         {"--fixture", good, "--control", "org.example.A", "--control=b.c"},
         2,
         "mpci-sim: --control is given twice\n"},
        {"missing file not reported",
         {"--fixture", "/nonexistent/f.json"},
         2,
         "mpci-sim: /nonexistent/f.json: cannot open: No such file or "
         "directory\n"},
        {"bus failure not naming the step",
         {"--fixture=" + good, "--bus=unix:path=/nonexistent/bus"},
         1,
         "mpci-sim: sd_bus_start unix:path=/nonexistent/bus: No such file or "
         "directory\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.fault);
        const SimRun run = runSimulator(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(run.err, c.err);
    }

    // Help is no error: status 0, and the text goes to standard output. Only its beginning is
    // compared, so options can be added without changing this test.
    const SimRun help = runSimulator({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.rfind("Usage: mpci-sim --fixture FILE", 0), 0U)
        << help.out;
}

TEST(SimCommandLineTest, ANameOwnedByAnotherProcessFailsWithExitOne)
{
    // Serves all three names and must stay alive during the run below, so that the mapper's name
    // is taken when the second process asks for it.
    Simulator first(fixture);
    TempDir dir;
    const auto file = dir.write("f.json", "{}");
    // Asks for a single name, so the name in the message is certain. "File exists" is the system's
    // text for EEXIST, which sd_bus_request_name returns when another connection owns the name.
    const SimRun run = runSimulator({"--fixture", file.string(), "--bus",
                                     busAddress(), "--service", mapperService});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "mpci-sim: sd_bus_request_name "
                       "xyz.openbmc_project.ObjectMapper: File exists\n");
}

// Without --service, the fixture's "absent" list decides which names are left out. With it, only
// the named services run, and the list no longer counts.
TEST(SimServicesTest, AbsentAndServiceOptionsChooseTheNamesServed)
{
    json withAbsent = fixture;
    withAbsent["absent"] = {smbiosService};
    struct Case
    {
        const char* fault;
        json fixture;
        // Empty means that the option is not given.
        std::vector<std::string> services;
        Reachable expected;
    };
    // The last case shows both effects at once: the SMBIOS service runs although the fixture calls
    // it absent, and the MCTP one does not although the fixture has it.
    const Case cases[] = {
        {"not all three served by default", fixture, {}, {true, true, true}},
        {"absent service still served", withAbsent, {}, {true, true, false}},
        {"--service not limiting",
         fixture,
         {mctpService},
         {false, true, false}},
        {"--service not overriding absent",
         withAbsent,
         {mapperService, smbiosService},
         {true, false, true}},
    };
    // One client connection serves all cases. It sees names come and go, as a long-running program
    // on the bus would.
    SimClient client;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.fault);
        // Ends with each turn of the loop, which frees its names before the next case asks for
        // them.
        Simulator sim(c.fixture, {.services = c.services});
        expectReachable(client, c.expected);
    }
}

// Two processes share the work on one bus, so ending one must leave the services of the other as
// they were.
TEST(SimServicesTest, OneServiceCanBeStoppedAndRestartedInItsOwnProcess)
{
    SimClient client;
    Simulator rest(fixture, {.services = {mapperService, smbiosService}});
    // Held by pointer because the test replaces it with a new process later.
    auto mctp = std::make_unique<Simulator>(
        fixture, SimOptions{.services = {mctpService}});
    expectReachable(client, {true, true, true});

    // The name has to be free before the next simulator is made. In the assignment below the new
    // object is built first and the old one destroyed after it, so without this stop two processes
    // would ask for the same name.
    EXPECT_EQ(mctp->stop(), 0) << "SIGTERM must end the simulator cleanly";
    expectReachable(client, {true, false, true});

    mctp = std::make_unique<Simulator>(fixture,
                                       SimOptions{.services = {mctpService}});
    expectReachable(client, {true, true, true});
    // The position in a script belongs to the process, so the new one answers with the first
    // response again, 01, and not with 02.
    EXPECT_EQ(client.sendPayload(8, {}).args, json::parse("[[1]]"))
        << "a restarted simulator starts its scripts afresh";
}

// Here the process keeps running and only gives up its names. Its state must survive, unlike after
// the restart in the test above.
TEST(SimServicesTest, ReleaseAndRetakeDropAndRestoreAllNames)
{
    Simulator sim(fixture);
    SimClient client;
    EXPECT_EQ(client.sendPayload(8, {}).args, json::parse("[[1]]"));

    sim.release();
    expectReachable(client, {false, false, false});
    // The bus answers this call itself, so it never reaches the simulator and uses up no response.
    // That is why the next exchange gets 02 and not 03.
    EXPECT_EQ(client.sendPayload(8, {}).error, serviceUnknown);

    sim.retake();
    expectReachable(client, {true, true, true});
    EXPECT_EQ(client.sendPayload(8, {}).args, json::parse("[[2]]"))
        << "the script goes on where it was";
    // After both changes the program must still stop in the normal way and have written no error.
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_EQ(sim.errorOutput(), "");
}

TEST(SimServicesTest, SigintEndsTheSimulatorCleanly)
{
    Simulator sim(fixture);
    // If the signal cannot be sent, there is no exit to wait for, so the test ends here.
    ASSERT_EQ(::kill(sim.pid(), SIGINT), 0);
    EXPECT_EQ(sim.waitForExit(std::chrono::seconds(10)), 0);
}

TEST(SimServicesTest, LosingTheBusEndsTheSimulatorWithExitOne)
{
    // A bus of its own, because this test ends it. Ending the shared one would take it away from
    // other tests.
    auto bus = std::make_unique<PrivateBus>();
    Simulator sim(fixture, {.busAddress = bus->address()});
    // Ends the bus while the simulator is still connected. The simulator must notice this by
    // itself, as no signal is sent to it.
    bus.reset();
    // The same status as for a bus that cannot be reached at startup.
    EXPECT_EQ(sim.waitForExit(std::chrono::seconds(10)), 1);
    EXPECT_EQ(sim.errorOutput(), "mpci-sim: the bus connection was lost\n");
}

// A refused fixture must show up where the Simulator is made, with the program's own message, and
// not later as calls that get no answer.
TEST(SimServicesTest, AFixtureTheSimulatorRefusesFailsTheConstructor)
{
    try
    {
        Simulator sim(
            json::parse(R"json({"mctp": {"endpoints": {"x": {}}}})json"));
        // Reached only if the constructor returns. FAIL() records the failure and returns from the
        // test, so the handler below does not hide it.
        FAIL() << "the Simulator must not construct";
    }
    catch (const std::runtime_error& e)
    {
        const std::string what = e.what();
        EXPECT_NE(what.find("mpci-sim did not get ready (exit status 2)"),
                  std::string::npos)
            << what;
        // The reason printed by the simulator has to be part of the exception, or a test with a
        // wrong fixture would show only an exit status.
        EXPECT_NE(what.find("/mctp/endpoints/x: endpoint key \"x\""),
                  std::string::npos)
            << what;
    }
}

// Keeps the documented example working: it is cut out of the document, loaded by a real simulator
// and read back over the bus.
TEST(SimDocsTest, TheFixtureFormatExampleIsAcceptedAndServed)
{
    // The path is joined at compile time, so MPCI_SOURCE_ROOT must be a string literal.
    std::ifstream doc(MPCI_SOURCE_ROOT "/docs/fixture-format.md");
    ASSERT_TRUE(doc) << "docs/fixture-format.md not found";
    // The extra parentheses around the first iterator are needed; without them the line would
    // declare a function.
    std::string text((std::istreambuf_iterator<char>(doc)),
                     std::istreambuf_iterator<char>());
    // Takes the first json block, so an example placed above it in the document would be tested in
    // its place.
    const auto start = text.find("```json\n");
    ASSERT_NE(start, std::string::npos);
    // The opening mark is 8 characters long, line break included. Searching from behind it keeps
    // the opening mark from being found as the closing one.
    const auto end = text.find("```", start + 8);
    // With start 100 and end 150, the example is the 42 characters from 108 on. This parser
    // accepts no comments, although the simulator does, so the example has to be plain JSON.
    const json example = json::parse(text.substr(start + 8, end - start - 8));

    Simulator sim(example);
    SimClient client;
    const CallResult vendor =
        client.getProperty(mctpService, device8, vendorDefined, "VendorID");
    // The documented example must keep an object for device 8 with this VendorID; changing it
    // there means changing the value expected here.
    ASSERT_TRUE(vendor.ok()) << vendor.error;
    EXPECT_EQ(vendor.args,
              json::parse(R"json([{"type": "s", "value": "0x1000"}])json"));
}

} // namespace
} // namespace mpci::test
