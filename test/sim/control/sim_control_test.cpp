// SPDX-License-Identifier: Apache-2.0
// mpci-sim's control interface: each run-time change emits what a real
// service emits, bad calls change nothing, the mapper follows after its lag,
// and timelines run as scripted (the example host reset among them).
#include "signal_log.hpp"
#include "sim_client.hpp"
#include "simulator.hpp"

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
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
using Clock = std::chrono::steady_clock;

// These names are used both as D-Bus arguments and as JSON keys, so they must match the interface
// names spelled out in the fixtures below.
constexpr const char* pciDevice =
    "xyz.openbmc_project.Inventory.Decorator.PCIDevice";
constexpr const char* vendorDefined =
    "xyz.openbmc_project.MCTP.PCIVendorDefined";
constexpr const char* additional =
    "xyz.openbmc_project.Inventory.Item.AdditionalInformation";
// The subtree put to the mapper. Device 8 is on the board from the start and device 20 is free
// there, so tests can add 20 and later find it gone again without touching what was loaded.
constexpr const char* devices = "/xyz/openbmc_project/mctp/device";
constexpr const char* device8 = "/xyz/openbmc_project/mctp/device/8";
constexpr const char* device20 = "/xyz/openbmc_project/mctp/device/20";
// Lies below /xyz/openbmc_project/inventory, the object manager expected to announce it when it is
// added.
constexpr const char* card2 =
    "/xyz/openbmc_project/inventory/system/board/MainBoard/card2";
constexpr const char* objectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* properties = "org.freedesktop.DBus.Properties";

// The least that the control calls need: one endpoint to change and one timeline to keep busy. The
// event of "slow" is due after 3600000 ms, an hour, so once started it is still running when a
// test ends. Tests that need other settings change a copy, since this object is shared by the
// whole file.
const json board = json::parse(R"json({
  "objects": [
    {"service": "xyz.openbmc_project.MCTP_PCIe",
     "path": "/xyz/openbmc_project/mctp/device/8",
     "interfaces": {
       "xyz.openbmc_project.Inventory.Decorator.PCIDevice": {
         "Bus": {"type": "y", "value": 3}, "Device": {"type": "y", "value": 0},
         "Function": {"type": "y", "value": 0}},
       "xyz.openbmc_project.MCTP.PCIVendorDefined": {
         "VendorID": {"type": "s", "value": "0x1000"}}}}
  ],
  "timelines": {
    "slow": {"events": [{"atMs": 3600000,
                         "joinBus": {"service": "xyz.openbmc_project.MCTP_PCIe"}}]}
  }
})json");

// Passed as text to AddObject and used as an event's addObject value. Its Bus of 7 differs from
// the 3 of device 8, so a read that returns 7 can only come from this object. The refusal test
// spoils copies of it in one place each.
const json endpoint20 = json::parse(R"json({
  "service": "xyz.openbmc_project.MCTP_PCIe",
  "path": "/xyz/openbmc_project/mctp/device/20",
  "interfaces": {"xyz.openbmc_project.Inventory.Decorator.PCIDevice": {
    "Bus": {"type": "y", "value": 7}, "Device": {"type": "y", "value": 1},
    "Function": {"type": "y", "value": 2}}}
})json");

// Belongs to the inventory service, so it shows that an object is announced by its own service's
// manager. Where only the MCTP service is simulated, the same text has to be refused.
const json boardDevice2 = json::parse(R"json({
  "service": "xyz.openbmc_project.Smbios.MDR_V2",
  "path": "/xyz/openbmc_project/inventory/system/board/MainBoard/card2",
  "interfaces": {"xyz.openbmc_project.Inventory.Item.AdditionalInformation": {
    "VendorId": {"type": "s", "value": "0x1000"},
    "PcieBusNum": {"type": "y", "value": 7}}}
})json");

// What every object has besides its own interfaces, as sd-bus adds it.
json withStandardInterfaces(json interfaces)
{
    // The parameter is a copy, so the caller's fixture stays as it was while the three names are
    // added to it.
    for (const char* name : {"org.freedesktop.DBus.Introspectable",
                             "org.freedesktop.DBus.Peer", properties})
    {
        // An empty object stands for an interface without properties, which is also what
        // dictionary() makes of an empty list, so both sides of the comparison agree.
        interfaces[name] = json::object();
    }
    return interfaces;
}

// A dictionary as messageArgs() gives it ([[key, value], ...]) as an object.
json dictionary(const json& entries)
{
    // Starting from an object rather than a null value makes an empty dictionary come out as {}. A
    // null would not compare equal to the empty objects in the expected signals.
    json object = json::object();
    for (const json& entry : entries)
    {
        // Only arrays are taken for nested dictionaries. [["Bus", {"type": "y", "value": 7}]]
        // becomes {"Bus": {"type": "y", "value": 7}}: the typed value is an object, so it is kept
        // whole and a list inside its "value" is not mistaken for a dictionary.
        object[entry.at(0).get<std::string>()] =
            entry.at(1).is_array() ? dictionary(entry.at(1)) : entry.at(1);
    }
    return object;
}

// A signal in a form to compare: dictionaries as objects, the names an
// InterfacesRemoved lists sorted.
json comparable(const Signal& signal)
{
    // Works on a copy, so the logged signal keeps its arguments in the order they arrived.
    json args = signal.args;
    // Both signals carry their dictionary as the second argument: InterfacesAdded after the
    // object's path, PropertiesChanged after the interface's name. The list of invalidated
    // properties that follows in the latter is left alone.
    if (signal.member == "InterfacesAdded" ||
        signal.member == "PropertiesChanged")
    {
        args[1] = dictionary(args[1]);
    }
    else if (signal.member == "InterfacesRemoved")
    {
        // The order of the names carries no meaning, so expected lists have to be written sorted
        // to match. The "org.freedesktop" names therefore stand before the "xyz.openbmc_project"
        // ones there.
        std::sort(args[1].begin(), args[1].end());
    }
    // The keys must stay the same as in signalJson(), because the two results are compared whole.
    // The time of receipt is left out since no expected value could name it; the delay is checked
    // separately.
    return {{"sender", signal.sender},
            {"path", signal.path},
            {"interface", signal.interface},
            {"member", signal.member},
            {"args", args}};
}

// Builds the expected side of the comparison with comparable(). The sender has to be a unique
// connection name as the bus reports it, which is why tests look up the owners first.
json signalJson(const std::string& sender, const std::string& path,
                const std::string& interface, const std::string& member,
                json args)
{
    return {{"sender", sender},
            {"path", path},
            {"interface", interface},
            {"member", member},
            {"args", std::move(args)}};
}

json nameOwnerChanged(const std::string& name, const std::string& oldOwner,
                      const std::string& newOwner)
{
    // The bus itself sends this signal, so neither service appears as sender. An empty owner means
    // that nobody holds the name: leaving gives (name, old connection, "") and coming back gives
    // (name, "", connection).
    return signalJson("org.freedesktop.DBus", "/org/freedesktop/DBus",
                      "org.freedesktop.DBus", "NameOwnerChanged",
                      {name, oldOwner, newOwner});
}

std::vector<std::string> watchedRules()
{
    // Tests count the signals that arrive, so the rules are kept narrow. The arg0 matches let in
    // owner changes of the two simulated services only; without them, any client that joins or
    // leaves the bus would add to the count. The first two rules name no sender, so a signal from
    // a wrong service is caught as well.
    return {
        "type='signal',interface='org.freedesktop.DBus.ObjectManager'",
        ("type='signal',interface='org.freedesktop.DBus.Properties',"
         "member='PropertiesChanged'"),
        std::string("type='signal',sender='org.freedesktop.DBus',member='"
                    "NameOwnerChanged',arg0='") +
            mctpService + "'",
        std::string("type='signal',sender='org.freedesktop.DBus',member='"
                    "NameOwnerChanged',arg0='") +
            smbiosService + "'",
        ("type='signal',sender='org.mpci.Sim',interface='org.mpci.Sim."
         "Control',member='TimelineFinished'"),
    };
}

SimClient::Append strings(std::vector<std::string> args)
{
    // The strings move into the closure because it runs only when the call is built, after the
    // vector passed in is gone. An empty list appends nothing and succeeds.
    return [args = std::move(args)](sd_bus_message* m) {
        for (const std::string& arg : args)
        {
            // Stops at the first failure and hands the negative code on, so a half-built message
            // is not taken for a complete one.
            if (int r = sd_bus_message_append_basic(m, 's', arg.c_str()); r < 0)
            {
                return r;
            }
        }
        return 0;
    };
}

SimClient::Append serviceAndPath(const std::string& service,
                                 const std::string& path)
{
    // Captures copies, not references: the steps are kept in a table and their closures run later
    // than this function.
    return [service, path](sd_bus_message* m) {
        return sd_bus_message_append(m, "so", service.c_str(), path.c_str());
    };
}

SimClient::Append setArgs(const std::string& service, const std::string& path,
                          const std::string& interface,
                          const std::string& property, const json& value)
{
    // Captures by value for the same reason as the other builders. The new value travels as JSON
    // text in the last string, for instance {"type":"q","value":300}, so one signature serves
    // properties of any type. The temporary from dump() lives until the append call has returned,
    // and sd-bus copies the string into the message.
    return [=](sd_bus_message* m) {
        return sd_bus_message_append(m, "sosss", service.c_str(), path.c_str(),
                                     interface.c_str(), property.c_str(),
                                     value.dump().c_str());
    };
}

SimClient::Append leaveArgs(const std::string& service, std::uint32_t ms)
{
    // The second argument is the time away in milliseconds. The steps below use 0 for a service
    // that stays away until JoinBus, and 300 for one that returns by itself.
    return [service, ms](sd_bus_message* m) {
        return sd_bus_message_append(m, "su", service.c_str(), ms);
    };
}

json typed(const char* type, json value)
{
    // Gives the form that fixtures use and that property reads return: typed("y", 7) is {"type":
    // "y", "value": 7}. Comparing type and value together catches a number sent with the wrong
    // D-Bus type.
    return {{"type", type}, {"value", std::move(value)}};
}

// Asks the mapper every few milliseconds until `listed` holds for the
// endpoint subtree; the time it first held, or nullopt at the deadline.
std::optional<Clock::time_point> waitForMapper(
    SimClient& client, const std::function<bool(const json& paths)>& listed,
    std::chrono::milliseconds timeout = 30s)
{
    // Uses the steady clock, so a change of the system time can neither cut the wait short nor
    // stretch it.
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline)
    {
        // Depth 0 sets no limit, so endpoints at any level below the subtree count.
        const CallResult result = client.subTreePaths(devices, 0, {pciDevice});
        // An error reply counts as "not yet" and is asked again. The check of ok() has to come
        // first, because a failed call has no first argument to read.
        if (result.ok() && listed(result.args.at(0)))
        {
            // Taken after the reply has arrived, so the time given is never before the moment the
            // mapper's answer changed. It can be later by about one polling pause and one call.
            return Clock::now();
        }
        std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
}

bool lists(const json& paths, const std::string& path)
{
    // Compares whole paths, so /device/2 would not be found in a list that holds only /device/20.
    return std::find(paths.begin(), paths.end(), path) != paths.end();
}

// Runs one sequence against a single simulator. Each step must give exactly its listed signals, in
// order, and then show the new state to a reader, so a signal without the change, or a change
// without the signal, fails.
TEST(SimControlTest, EachChangeEmitsWhatARealServiceEmits)
{
    Simulator sim(board);
    SimClient client;
    // Subscribes before the first change, since a signal sent earlier would be missed and the
    // first step would wait in vain.
    SignalLog log(client.get(), watchedRules());
    // The connections' unique names are fixed here, before anything leaves the bus. Later steps
    // expect the same names again, which shows that a service that returns keeps its connection.
    const std::string mctp = client.ownerOf(mctpService);
    const std::string smbios = client.ownerOf(smbiosService);
    // Without these checks an empty owner would go into each expected signal and fail the steps
    // with a misleading difference.
    ASSERT_FALSE(mctp.empty());
    ASSERT_FALSE(smbios.empty());

    // One change and all that must follow from it. The fault text says what is wrong when the step
    // fails, so it reads as the defect and not as the expected behaviour.
    struct Step
    {
        const char* fault;
        const char* member;
        SimClient::Append args;
        std::vector<json> signals;
        // What a client reads afterwards.
        std::function<void()> check;
    };
    // The order matters, as steps build on earlier ones: device 20 must be added before it is
    // removed, the daemon must leave before JoinBus brings it back, and card2 from the second step
    // is read again in the last. A step moved or dropped breaks those after it. The check closures
    // refer to the client by reference, which is valid because both live until the test ends.
    const std::vector<Step>
        steps =
            {
                {"an endpoint added without InterfacesAdded from the daemon's "
                 "object manager, with all its interfaces and properties",
                 "AddObject",
                 strings({endpoint20.dump()}),
                 {signalJson(mctp, "/xyz/openbmc_project/mctp", objectManager,
                             "InterfacesAdded",
                             {device20, withStandardInterfaces(
                                            endpoint20["interfaces"])})},
                 [&] {
        EXPECT_EQ(
            client.getProperty(mctpService, device20, pciDevice, "Bus").args,
            json::array({typed("y", 7)}));
                 }},
                {"a board device added without InterfacesAdded from the inventory's "
                 "object manager",
                 "AddObject",
                 strings({boardDevice2.dump()}),
                 {signalJson(smbios, "/xyz/openbmc_project/inventory",
                             objectManager, "InterfacesAdded",
                             {card2, withStandardInterfaces(
                                         boardDevice2["interfaces"])})},
                 [&] {
        EXPECT_EQ(client
                      .getProperty(smbiosService, card2, additional, "VendorId")
                      .args,
                  json::array({typed("s", "0x1000")}));
                 }},
        {"a property set without PropertiesChanged from its object",
         "SetProperty",
         setArgs(mctpService, device8, vendorDefined, "VendorID",
                 typed("s", "0x1001")),
         {signalJson(mctp, device8, properties, "PropertiesChanged",
                     {vendorDefined,
                      {{"VendorID", typed("s", "0x1001")}},
                      json::array()})},
         [&] {
        // A changed value must be served as well as announced, so it is read back through an
        // ordinary property call.
        EXPECT_EQ(
            client.getProperty(mctpService, device8, vendorDefined, "VendorID")
                .args,
            json::array({typed("s", "0x1001")}));
         }},
        {"a property given another type not served as that type",
         "SetProperty",
         setArgs(mctpService, device8, pciDevice, "Bus", typed("q", 300)),
         {signalJson(mctp, device8, properties, "PropertiesChanged",
                     {pciDevice, {{"Bus", typed("q", 300)}}, json::array()})},
         [&] {
        // 300 does not fit a byte, whose limit is 255, so this value can only be served if the
        // property's declared type has really changed from "y" to "q".
        EXPECT_EQ(
            client.getProperty(mctpService, device8, pciDevice, "Bus").args,
            json::array({typed("q", 300)}));
        // Changing the type of Bus must leave its neighbour alone: Device still reads as byte 0.
        // The single expected signal also means that the object may not be announced as removed
        // and added again on the way.
        EXPECT_EQ(
            client.getProperty(mctpService, device8, pciDevice, "Device").args,
            json::array({typed("y", 0)}));
         }},
        {"an endpoint removed without InterfacesRemoved naming every "
         "interface it had",
         "RemoveObject",
         serviceAndPath(mctpService, device20),
         {signalJson(mctp, "/xyz/openbmc_project/mctp", objectManager,
                     "InterfacesRemoved",
                     {device20,
                      {"org.freedesktop.DBus.Introspectable",
                       "org.freedesktop.DBus.Peer", properties, pciDevice}})},
         [&] {
        // The daemon is still on the bus, so the error names the object. Compare the step after
        // this one, where the service itself is missing.
        EXPECT_EQ(
            client.getProperty(mctpService, device20, pciDevice, "Bus").error,
            "org.freedesktop.DBus.Error.UnknownObject");
         }},
        {"the daemon leaving without the bus's NameOwnerChanged",
         "LeaveBus",
         leaveArgs(mctpService, 0),
         {nameOwnerChanged(mctpService, mctp, "")},
         [&] {
        // With no owner for the name the bus answers in the daemon's place, so even an object that
        // was not removed gives ServiceUnknown.
        EXPECT_EQ(
            client.getProperty(mctpService, device8, pciDevice, "Device").error,
            "org.freedesktop.DBus.Error.ServiceUnknown");
         }},
        {"the daemon not back on JoinBus, or with another connection",
         "JoinBus",
         strings({mctpService}),
         {nameOwnerChanged(mctpService, "", mctp)},
         [&] {
        // Device 8 can be read again without having been added anew: leaving the bus gives up the
        // name, not the objects.
        EXPECT_TRUE(
            client.getProperty(mctpService, device8, pciDevice, "Device").ok());
         }},
        {"the inventory not back by itself after its delay",
         "LeaveBus",
         leaveArgs(smbiosService, 300),
         {nameOwnerChanged(smbiosService, smbios, ""),
          nameOwnerChanged(smbiosService, "", smbios)},
         [&] {
        // card2 was added at run time and is not in the loaded fixture, so this also shows that
        // such an object outlasts its service's absence.
        EXPECT_TRUE(
            client.getProperty(smbiosService, card2, additional, "VendorId")
                .ok());
         }},
        };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.fault);
        // Drops the signals of the step before, so that the count and the comparison below cover
        // this step alone.
        log.clear();
        // Taken before the call, so the time measured up to the return includes the whole delay.
        const auto start = Clock::now();
        const CallResult result = client.control(step.member, step.args);
        ASSERT_TRUE(result.ok()) << result.error << ": " << result.message;
        // Signals may arrive after the reply to the call, so the test waits for the expected
        // number before it compares. Stopping here on a timeout also keeps later steps from
        // running on a wrong state.
        ASSERT_TRUE(log.waitForCount(step.signals.size()))
            << log.signals().size() << " signals";
        std::vector<json> got;
        for (const Signal& signal : log.signals())
        {
            got.push_back(comparable(signal));
        }
        // Compares complete lists, order included, so a missing, an extra or a swapped signal each
        // fails.
        EXPECT_EQ(got, step.signals);
        // The member is a C string, so one side is made a std::string to compare text instead of
        // addresses. Two signals, going and coming back, single out the LeaveBus step with a
        // delay; the other one has just the first.
        if (step.member == std::string("LeaveBus") && step.signals.size() == 2)
        {
            // The last signal is the return of the name. It must be received at least 300 ms after
            // the start; there is no upper bound, so a slow machine does not fail the test.
            EXPECT_GE(log.signals().back().received - start, 300ms)
                << "back before its delay";
        }
        step.check();
    }
}

// An endpoint's own message is the daemon's broadcast MessageReceivedSignal,
// typed by the payload's first byte; a look-alike comes from the control
// connection, another client; a timeline event sends one too.
TEST(SimControlTest, AnEndpointMessageIsTheDaemonsSignal)
{
    // Adds a timeline to a copy of the board. It has no "start" setting and runs when
    // StartTimeline asks for it, which lets the test place its signal after the two direct ones.
    json withTimeline = board;
    withTimeline["timelines"]["speak"] = json::parse(R"json({"events": [
        {"atMs": 0, "endpointMessage": {"eid": 9, "tag": 2, "tagOwner": false,
                                        "payload": "7e900501"}}]})json");
    Simulator sim(withTimeline);
    SimClient client;
    SignalLog log(client.get(),
                  {"type='signal',interface='xyz.openbmc_project.MCTP.Base',"
                   "member='MessageReceivedSignal'"});
    // The daemon and the control interface are on separate connections. Telling their unique names
    // apart is the only way to tell the genuine signal from the look-alike, because everything
    // else in the two is the same.
    const std::string mctp = client.ownerOf(mctpService);
    const std::string control = client.ownerOf(controlService);
    // Sends the same endpoint message each time; only the closing flag decides which connection it
    // comes from.
    const auto send = [&](bool lookAlike) {
        const CallResult r = client.control("EndpointMessage",
                                            [&](sd_bus_message* m) {
            const uint8_t payload[] = {0x7e, 0x10, 0x00, 0x05};
            // EID 8, tag 7 and tag owner true. Small integers are passed as int through the
            // variable arguments, and sd-bus reads a boolean as an int too.
            int k = sd_bus_message_append(m, "yyb", 8, 7, 1);
            if (k >= 0)
            {
                // The payload goes in as one byte array, and only if the first three values were
                // appended, so that the first error is the one reported.
                k = sd_bus_message_append_array(m, 'y', payload,
                                                sizeof(payload));
            }
            // Returns the earlier error if there was one; otherwise the flag completes the
            // message.
            return k < 0 ? k : sd_bus_message_append(m, "b", lookAlike ? 1 : 0);
        });
        EXPECT_TRUE(r.ok()) << r.error << " " << r.message;
    };
    // The order of these two calls and the timeline after them fixes the positions 0, 1 and 2
    // checked below.
    send(false);
    send(true);
    const CallResult r = client.control("StartTimeline", [](sd_bus_message* m) {
        return sd_bus_message_append(m, "s", "speak");
    });
    ASSERT_TRUE(r.ok()) << r.error;
    // All three signals must be there before they are read by index.
    ASSERT_TRUE(log.waitForCount(3));
    const auto& got = log.signals();
    // The first value is the message type taken from the payload: 0x7e is 126. It is not an
    // argument of the call, so the simulator has to derive it. The payload still starts with that
    // byte.
    const json request = json({126, 8, 7, true, {0x7e, 0x10, 0x00, 0x05}});
    EXPECT_EQ(got[0].sender, mctp);
    EXPECT_EQ(got[0].path, "/xyz/openbmc_project/mctp");
    EXPECT_EQ(got[0].args, request);
    // The look-alike has equal arguments but comes from the control connection, so a client that
    // checks only the contents would accept it.
    EXPECT_EQ(got[1].sender, control);
    EXPECT_EQ(got[1].args, request);
    EXPECT_EQ(got[2].sender, mctp);
    // The timeline's values differ from those of the direct calls (EID 9, tag 2, not the tag
    // owner), so a repeat of the earlier message cannot pass. The payload text "7e900501" arrives
    // as four bytes, one for each pair of hex digits.
    EXPECT_EQ(got[2].args, json({126, 9, 2, false, {0x7e, 0x90, 0x05, 0x01}}));
}

TEST(SimControlTest, CallsThatCannotBeMadeAreRefusedAndChangeNothing)
{
    // Without the inventory, whose objects this simulator cannot change.
    Simulator sim(board, {.services = {mctpService}});
    SimClient client;
    SignalLog log(client.get(), watchedRules());
    // This copy and those after it each differ from a valid object in one respect, so a refusal
    // can be traced to that one cause.
    json outside = endpoint20;
    outside["path"] = "/xyz/openbmc_project/other/20";
    json bare = endpoint20;
    bare["interfaces"] = json::object();
    json ofMapper = endpoint20;
    ofMapper["service"] = mapperService;
    // Takes the path of the endpoint already on the board, for the case of an object added twice.
    json existing = endpoint20;
    existing["path"] = device8;
    json unknownService = endpoint20;
    unknownService["service"] = "xyz.openbmc_project.Nope";

    const std::string invalid = "org.freedesktop.DBus.Error.InvalidArgs";
    // A bad call with the exact error name it must give. The text is compared too where it is
    // given, as it tells the user which part of the call was wrong.
    struct Case
    {
        const char* fault;
        const char* member;
        SimClient::Append args;
        std::string error;
        std::string message; // empty: not compared
    };
    // Several error names are kept apart here. InvalidArgs is for a call that is wrong in itself,
    // such as 256 for a byte or a service outside the simulated set. NotServed is for a known
    // service that this simulator was started without. NotFound, Exists and Busy depend on the
    // present state.
    const std::vector<Case> cases = {
        {"text that is no JSON taken", "AddObject", strings({"{\"service\""}),
         invalid, ""},
        {"an unknown service taken", "AddObject",
         strings({unknownService.dump()}), invalid,
         "/service: \"xyz.openbmc_project.Nope\" is not a simulated service "
         "(xyz.openbmc_project.ObjectMapper, xyz.openbmc_project.MCTP_PCIe, "
         "xyz.openbmc_project.Smbios.MDR_V2)"},
        {"an object no object manager announces taken", "AddObject",
         strings({outside.dump()}), invalid,
         "/path: \"/xyz/openbmc_project/other/20\" is not below the object "
         "manager of xyz.openbmc_project.MCTP_PCIe "
         "(/xyz/openbmc_project/mctp)"},
        {"an object without interfaces taken", "AddObject",
         strings({bare.dump()}), invalid,
         "/interfaces: an object that comes and goes needs at least one "
         "interface"},
        {"an object of the mapper taken", "AddObject",
         strings({ofMapper.dump()}), invalid,
         "/path: xyz.openbmc_project.ObjectMapper has no objects that come "
         "and go"},
        {"an object added twice", "AddObject", strings({existing.dump()}),
         "org.mpci.Sim.Error.Exists",
         "xyz.openbmc_project.MCTP_PCIe already has an object "
         "/xyz/openbmc_project/mctp/device/8"},
        {"an object of a service not served here taken", "AddObject",
         strings({boardDevice2.dump()}), "org.mpci.Sim.Error.NotServed",
         "this mpci-sim does not serve xyz.openbmc_project.Smbios.MDR_V2"},
        {"an object that is not there removed", "RemoveObject",
         serviceAndPath(mctpService, device20), "org.mpci.Sim.Error.NotFound",
         "xyz.openbmc_project.MCTP_PCIe has no object "
         "/xyz/openbmc_project/mctp/device/20"},
        {"a property the interface lacks set", "SetProperty",
         setArgs(mctpService, device8, pciDevice, "Nope", typed("y", 1)),
         "org.mpci.Sim.Error.NotFound",
         "xyz.openbmc_project.Inventory.Decorator.PCIDevice of "
         "/xyz/openbmc_project/mctp/device/8 has no property Nope"},
        {"a property of an interface the object lacks set", "SetProperty",
         setArgs(mctpService, device8, "xyz.openbmc_project.Nope", "Bus",
                 typed("y", 1)),
         "org.mpci.Sim.Error.NotFound",
         "/xyz/openbmc_project/mctp/device/8 has no interface "
         "xyz.openbmc_project.Nope"},
        {"a value that does not fit its type set", "SetProperty",
         setArgs(mctpService, device8, pciDevice, "Bus", typed("y", 256)),
         invalid, "/value: value 256 does not fit type \"y\" (0..255)"},
        {"an unknown service sent away", "LeaveBus",
         leaveArgs("xyz.openbmc_project.Nope", 0), invalid, ""},
        {"an unknown timeline started", "StartTimeline", strings({"nope"}),
         "org.mpci.Sim.Error.NotFound", "the fixture has no timeline \"nope\""},
        {"a running timeline started again", "StartTimeline", strings({"slow"}),
         "org.mpci.Sim.Error.Busy", "timeline \"slow\" is running"},
        {"arguments of the wrong types taken", "AddObject",
         [](sd_bus_message* m) { return sd_bus_message_append(m, "u", 1); },
         invalid, ""},
    };
    // Must come before the table, whose Busy case needs "slow" to be running. Its only event is an
    // hour away, so it neither ends nor changes anything during the test.
    ASSERT_TRUE(client.control("StartTimeline", strings({"slow"})).ok());
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.fault);
        const CallResult result = client.control(c.member, c.args);
        // The error is empty for a call that succeeded, so a bad call that was accepted fails here
        // as well.
        EXPECT_EQ(result.error, c.error);
        if (!c.message.empty())
        {
            EXPECT_EQ(result.message, c.message);
        }
    }
    // The daemon's signals keep their order: had a refused call emitted
    // anything, it would come before this one's.
    ASSERT_TRUE(client.control("AddObject", strings({endpoint20.dump()})).ok());
    // The first signal received has to be the one for device 20; waiting for some signal and
    // checking only that it arrived would not notice an earlier stray one.
    ASSERT_TRUE(log.waitForCount(1));
    EXPECT_EQ(log.signals().front().member, "InterfacesAdded");
    EXPECT_EQ(log.signals().front().args.at(0), device20);
    // Bus is still the byte 3 from the fixture, so the refused attempt to set it to 256 left no
    // trace, not even a shortened value.
    EXPECT_EQ(client.getProperty(mctpService, device8, pciDevice, "Bus").args,
              json::array({typed("y", 3)}));
}

// Checks both sides of the delay, for an object that comes and for one that goes: the old view
// right after the signal, and the new one no sooner than the lag.
TEST(SimControlTest, TheMapperFollowsOnlyAfterItsLag)
{
    // Long enough that the query right after the signal is normally answered well within it. A
    // much shorter lag would often skip the check of the old view.
    constexpr auto lag = 2000ms;
    json lagging = board;
    lagging["mapper"] = {{"lagMs", lag.count()}};
    Simulator sim(lagging);
    SimClient client;
    SignalLog log(client.get(), watchedRules());

    // listedAfter is the state the mapper must reach. Until then it has to show the opposite.
    struct Step
    {
        const char* fault;
        const char* member;
        SimClient::Append args;
        bool listedAfter;
    };
    // The second step removes what the first has added, so they cannot be swapped.
    const Step steps[] = {
        {"an added endpoint listed before the lag, or never", "AddObject",
         strings({endpoint20.dump()}), true},
        {"a removed endpoint gone before the lag, or never", "RemoveObject",
         serviceAndPath(mctpService, device20), false},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.fault);
        log.clear();
        // Taken before the change is asked for, so the lag cannot appear shorter than it was.
        const auto start = Clock::now();
        ASSERT_TRUE(client.control(step.member, step.args).ok());
        ASSERT_TRUE(log.waitForCount(1));
        // Right after the signal a caller meets the mapper's old view; the
        // check holds whenever the answer came within the lag, which only a
        // stalled machine would miss.
        const CallResult early = client.subTreePaths(devices, 0, {pciDevice});
        // The clock is read after the reply, so passing this test proves that the answer was given
        // before the lag had run out.
        if (Clock::now() - start < lag)
        {
            ASSERT_TRUE(early.ok()) << early.error;
            // The old view is the reverse of the final one: after an addition device 20 is not
            // listed yet, after a removal it still is.
            EXPECT_EQ(lists(early.args.at(0), device20), !step.listedAfter);
        }
        const auto caughtUp = waitForMapper(client, [&step](const json& paths) {
            return lists(paths, device20) == step.listedAfter;
        });
        // Has to be checked before the time is read, as there is none after a timeout.
        ASSERT_TRUE(caughtUp) << "the mapper never caught up";
        // Because the start lies before the change, a smaller difference would mean that the
        // mapper took over the change too early.
        EXPECT_GE(*caughtUp - start, lag);
    }
    const CallResult after = client.subTreePaths(devices, 0, {pciDevice});
    // The outer array holds the reply's arguments and the inner one is the path list. Only device
    // 8 is left, as at the start.
    EXPECT_EQ(after.args, json::array({json::array({device8})}));
}

json loadExample(const std::string& name)
{
    std::ifstream in(std::string(MPCI_SOURCE_ROOT) + "/examples/" + name);
    // The last argument lets the example contain comments. With exceptions left on, a missing or
    // malformed file throws and fails the test instead of giving an empty fixture.
    return json::parse(in, nullptr, true, true);
}

// An endpoint is followed by its UUID, since its path is what changes. The test records each
// endpoint from the file, plays the reset, then matches every added object with its earlier self.
TEST(SimTimelineTest, HostResetRemovesEveryEndpointThenAddsThemWithOtherEids)
{
    const json reset = loadExample("host_reset.json");
    Simulator sim(reset);
    SimClient client;
    SignalLog log(client.get(), watchedRules());
    const std::string mctp = client.ownerOf(mctpService);

    // Each endpoint of the board as it loads, by UUID: its path and place.
    std::map<std::string, std::pair<std::string, json>> before;
    for (const json& object : reset.at("objects"))
    {
        // The example may hold objects of other services, which take no part in the reset.
        if (object.at("service") == mctpService)
        {
            const json& interfaces = object.at("interfaces");
            // Keyed by UUID. Two endpoints with the same UUID would fall into one entry, which the
            // count of four below would show.
            before[interfaces.at("xyz.openbmc_project.Common.UUID")
                       .at("UUID")
                       .at("value")] = {object.at("path"),
                                        interfaces.at(pciDevice)};
        }
    }
    ASSERT_EQ(before.size(), 4u);
    // The list is in byte order, so 10 and 11 come before 8 and 9. All four being there shows that
    // nothing has been removed yet.
    EXPECT_EQ(client.subTreePaths(devices, 0, {pciDevice}).args,
              json::parse(R"([["/xyz/openbmc_project/mctp/device/10",
                               "/xyz/openbmc_project/mctp/device/11",
                               "/xyz/openbmc_project/mctp/device/8",
                               "/xyz/openbmc_project/mctp/device/9"]])"))
        << "the timeline started before it was asked to";

    const auto start = Clock::now();
    ASSERT_TRUE(client.control("StartTimeline", strings({"host_reset"})).ok());
    // Nine signals are four removals, four additions and the end of the timeline. The end is
    // looked for by name besides the count, as it comes from the control interface and not from
    // the daemon.
    ASSERT_TRUE(log.wait([](const std::vector<Signal>& got) {
        return got.size() >= 9 &&
               std::any_of(got.begin(), got.end(), [](const Signal& s) {
                   return s.member == "TimelineFinished";
               });
    })) << log.signals().size()
        << " signals";

    std::vector<Signal> changes;
    for (const Signal& signal : log.signals())
    {
        if (signal.member == "TimelineFinished")
        {
            EXPECT_EQ(signal.args, json::array({"host_reset"}));
            continue;
        }
        // An owner change would come from the bus and fail here, so this also states that the
        // daemon stays on the bus during the reset.
        EXPECT_EQ(signal.sender, mctp);
        EXPECT_EQ(signal.path, "/xyz/openbmc_project/mctp");
        changes.push_back(signal);
    }
    // Needed before the fixed indexes below are used: 0 to 3 are the removals and 4 to 7 the
    // additions.
    ASSERT_EQ(changes.size(), 8u);
    std::vector<std::string> removed;
    for (std::size_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ(changes[i].member, "InterfacesRemoved");
        removed.push_back(changes[i].args.at(0));
    }
    // The order is that of the timeline and not the mapper's byte order, so 8 and 9 come before
    // 10.
    EXPECT_EQ(removed, (std::vector<std::string>{
                           "/xyz/openbmc_project/mctp/device/8",
                           "/xyz/openbmc_project/mctp/device/9",
                           "/xyz/openbmc_project/mctp/device/10",
                           "/xyz/openbmc_project/mctp/device/11"}));
    // Index 4 is the first addition. The start was taken before the call, so the gap seen by a
    // client must be at least 400 ms.
    EXPECT_GE(changes[4].received - start, 400ms) << "added back too early";
    std::vector<std::string> added;
    for (std::size_t i = 4; i < changes.size(); ++i)
    {
        const Signal& signal = changes[i];
        ASSERT_EQ(signal.member, "InterfacesAdded");
        const std::string path = signal.args.at(0);
        added.push_back(path);
        const json interfaces = dictionary(signal.args.at(1));
        // Finds the endpoint's earlier path and PCIe place. An unknown UUID makes at() throw, so
        // an endpoint that was not there before fails the test.
        const auto& [oldPath, place] = before.at(
            interfaces.at("xyz.openbmc_project.Common.UUID")
                .at("UUID")
                .at("value"));
        SCOPED_TRACE(oldPath + " -> " + path);
        EXPECT_NE(path, oldPath) << "the same EID again";
        EXPECT_EQ(interfaces.at(pciDevice), place) << "another PCIe place";
        // The last part of the path must agree with the EID property, so EID 12 belongs to
        // /device/12. An example edited in only one of the two places is caught here.
        EXPECT_EQ(path, std::string(devices) + "/" +
                            std::to_string(interfaces
                                               .at("xyz.openbmc_project.MCTP."
                                                   "Endpoint")
                                               .at("EID")
                                               .at("value")
                                               .get<int>()));
    }
    // Paths 8, 9 and 10 are used again, but by other endpoints, while 11 is gone and 12 is new. A
    // client that recognises endpoints by path would confuse them.
    EXPECT_EQ(added, (std::vector<std::string>{
                         "/xyz/openbmc_project/mctp/device/9",
                         "/xyz/openbmc_project/mctp/device/12",
                         "/xyz/openbmc_project/mctp/device/8",
                         "/xyz/openbmc_project/mctp/device/10"}));

    // The mapper, by default a few milliseconds behind, catches up.
    EXPECT_TRUE(waitForMapper(client, [](const json& paths) {
        // The same four paths as above in the mapper's byte order, where 10 and 12 come before 8.
        return paths == json::parse(R"(["/xyz/openbmc_project/mctp/device/10",
                                         "/xyz/openbmc_project/mctp/device/12",
                                         "/xyz/openbmc_project/mctp/device/8",
                                         "/xyz/openbmc_project/mctp/device/9"])");
    }));
    // An event that fails is reported on the error output while the timeline goes on, so an empty
    // output shows that every event could be made.
    EXPECT_EQ(sim.errorOutput(), "");
}

TEST(SimTimelineTest, ATimelineThatStartsAtLoadRunsWithoutACall)
{
    json booting = board;
    // Replaces all timelines, so "slow" is not in this fixture. The two events go through two
    // states: Bus is 7 when device 20 is added and 9 from 100 ms on.
    booting["timelines"] = {
        {"boot",
         {{"start", "load"},
          {"events",
           {{{"atMs", 0}, {"addObject", endpoint20}},
            {{"atMs", 100},
             {"setProperty",
              {{"service", mctpService},
               {"path", device20},
               {"interface", pciDevice},
               {"property", "Bus"},
               {"value", typed("y", 9)}}}}}}}}};
    Simulator sim(booting);
    SimClient client;
    // Polls the property and does not wait for signals, because the timeline may have run before
    // the client could subscribe.
    const auto deadline = Clock::now() + 30s;
    CallResult bus;
    while (Clock::now() < deadline)
    {
        bus = client.getProperty(mctpService, device20, pciDevice, "Bus");
        // Before the first event the read fails, and between the two it gives 7. Neither ends the
        // loop, so only the result of the second event does.
        if (bus.ok() && bus.args == json::array({typed("y", 9)}))
        {
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    // Checked after the loop, so that a timeout shows the last value or error seen.
    EXPECT_EQ(bus.args, json::array({typed("y", 9)})) << bus.error;
    EXPECT_EQ(sim.errorOutput(), "");
}

TEST(SimTimelineTest, AnEventThatCannotBeMadeIsReportedAndTheTimelineGoesOn)
{
    json clumsy = board;
    // Both events are due at 0 ms, and their order in the list is what makes the first one fail:
    // device 20 is not there until the second adds it. The other way round, both would succeed.
    clumsy["timelines"] = {
        {"clumsy",
         {{"events",
           {{{"atMs", 0},
             {"removeObject", {{"service", mctpService}, {"path", device20}}}},
            {{"atMs", 0}, {"addObject", endpoint20}}}}}}};
    Simulator sim(clumsy);
    SimClient client;
    SignalLog log(client.get(), watchedRules());
    ASSERT_TRUE(client.control("StartTimeline", strings({"clumsy"})).ok());
    // The end of the timeline is the sign that both events have been tried, so the state and the
    // error output can be read after it.
    ASSERT_TRUE(log.wait([](const std::vector<Signal>& got) {
        return std::any_of(got.begin(), got.end(), [](const Signal& s) {
            return s.member == "TimelineFinished";
        });
    }));
    // Device 20 is there, so the event after the failed one was carried out.
    EXPECT_TRUE(
        client.getProperty(mctpService, device20, pciDevice, "Bus").ok());
    // Events are counted from 0, and the reason is worded as in the reply to a refused
    // RemoveObject. The comparison is exact, so a second report would fail it.
    EXPECT_EQ(
        sim.errorOutput(),
        "mpci-sim: timeline clumsy, event 0: xyz.openbmc_project.MCTP_PCIe "
        "has no object /xyz/openbmc_project/mctp/device/20\n");
}

} // namespace
} // namespace mpci::test
