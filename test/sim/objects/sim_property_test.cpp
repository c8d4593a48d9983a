// SPDX-License-Identifier: Apache-2.0
// mpci-sim's objects: Properties.Get of every supported D-Bus type, error
// properties, sd-bus's own answers for what the fixture lacks, introspection,
// and the unreal missing-interface answer.
#include "sim_client.hpp"
#include "simulator.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mpci::test
{
namespace
{

using nlohmann::json;

// Two services have an object at this path: the MCTP one with the full set of types, the SMBIOS
// one with a single String. A lookup keyed by path alone would mix them up.
constexpr const char* device8 = "/xyz/openbmc_project/mctp/device/8";
constexpr const char* oddPath = "/xyz/openbmc_project/mctp/device/abc";
constexpr const char* types = "xyz.openbmc_project.Test.Types";

// The integers sit at an end of their type's range, so a conversion through a narrower type or one
// of the wrong sign would change them. JSON keys must be strings, which is why IntKeys writes its
// number as "7". The order of the two "abc" entries matters: swapping them would change which P of
// Test.A is found.
const json fixture = json::parse(R"json({
  "objects": [
    { "service": "xyz.openbmc_project.MCTP_PCIe",
      "path": "/xyz/openbmc_project/mctp/device/8",
      "interfaces": {
        "xyz.openbmc_project.Test.Types": {
          "Byte":   {"type": "y", "value": 255},
          "Bool":   {"type": "b", "value": true},
          "Int16":  {"type": "n", "value": -32768},
          "UInt16": {"type": "q", "value": 65535},
          "Int32":  {"type": "i", "value": -2147483648},
          "UInt32": {"type": "u", "value": 4294967295},
          "Int64":  {"type": "x", "value": -9223372036854775808},
          "UInt64": {"type": "t", "value": 18446744073709551615},
          "Double": {"type": "d", "value": 1.5},
          "String": {"type": "s", "value": "0x1000"},
          "Empty":  {"type": "s", "value": ""},
          "Path":   {"type": "o", "value": "/xyz/openbmc_project/mctp/device/8"},
          "Sig":    {"type": "g", "value": "a{sv}"},
          "Strings": {"type": "as", "value": ["a", "b"]},
          "Words":  {"type": "au", "value": [1, 4294967295]},
          "Bytes":  {"type": "ay", "value": [1, 2, 255]},
          "NoBytes": {"type": "ay", "value": []},
          "Struct": {"type": "(sy)", "value": ["x", 7]},
          "Dict":   {"type": "a{sy}", "value": {"a": 1, "b": 2}},
          "IntKeys": {"type": "a{qs}", "value": {"7": "seven"}},
          "Variant": {"type": "v", "value": {"type": "s", "value": "inner"}},
          "Broken": {"error": "org.freedesktop.DBus.Error.Failed",
                     "message": "read failed"},
          "Bare":   {"error": "xyz.openbmc_project.Common.Error.NotAllowed"}
        } } },
    { "service": "xyz.openbmc_project.MCTP_PCIe",
      "path": "/xyz/openbmc_project/mctp/device/abc",
      "interfaces": { "xyz.openbmc_project.Test.A": {
          "P": {"type": "s", "value": "first entry"} } } },
    { "service": "xyz.openbmc_project.MCTP_PCIe",
      "path": "/xyz/openbmc_project/mctp/device/abc",
      "interfaces": {
        "xyz.openbmc_project.Test.A": {
          "P": {"type": "s", "value": "second entry"},
          "Q": {"type": "s", "value": "hidden by the first entry"} },
        "xyz.openbmc_project.Test.B": {
          "P": {"type": "s", "value": "only in the second entry"} } } },
    { "service": "xyz.openbmc_project.Smbios.MDR_V2",
      "path": "/xyz/openbmc_project/mctp/device/8",
      "interfaces": { "xyz.openbmc_project.Test.Types": {
          "String": {"type": "s", "value": "the SMBIOS one"} } } }
  ]
})json");

// GoogleTest builds a new object of this class for each test, so every TEST_F starts its own
// simulator on the shared fixture.
class SimPropertyTest : public ::testing::Test
{
  protected:
    // Members are built in this order and destroyed in reverse: the simulator is ready before the
    // client exists, and the client is gone before the simulator ends.
    Simulator sim{fixture};
    SimClient client;
};

// Reads every property of device8 that has a value, and compares type and value together. A right
// number sent under a wrong signature therefore fails too.
TEST_F(SimPropertyTest, GetAnswersEachTypeInAVariant)
{
    struct Case
    {
        const char* property;
        // The form the client gives a variant: an object with its signature and contents. A
        // variant inside a variant keeps both levels, as the case Variant shows with "v" outside
        // and "s" inside.
        json expected;
    };
    // The two dictionary cases parse JSON text because nlohmann::json turns a braced list of pairs
    // that start with a string into an object. Written in braces, {{"a", 1}, {"b", 2}} would
    // become {"a": 1, "b": 2}, not the list of pairs the client returns. NoBytes names
    // json::array() because empty braces would give null.
    const Case cases[] = {
        {"Byte", {{"type", "y"}, {"value", 255}}},
        {"Bool", {{"type", "b"}, {"value", true}}},
        {"Int16", {{"type", "n"}, {"value", -32768}}},
        {"UInt16", {{"type", "q"}, {"value", 65535}}},
        {"Int32", {{"type", "i"}, {"value", -2147483648LL}}},
        {"UInt32", {{"type", "u"}, {"value", 4294967295ULL}}},
        {"Int64", {{"type", "x"}, {"value", INT64_MIN}}},
        {"UInt64", {{"type", "t"}, {"value", UINT64_MAX}}},
        {"Double", {{"type", "d"}, {"value", 1.5}}},
        {"String", {{"type", "s"}, {"value", "0x1000"}}},
        {"Empty", {{"type", "s"}, {"value", ""}}},
        {"Path", {{"type", "o"}, {"value", device8}}},
        {"Sig", {{"type", "g"}, {"value", "a{sv}"}}},
        {"Strings", {{"type", "as"}, {"value", {"a", "b"}}}},
        {"Words", {{"type", "au"}, {"value", {1, 4294967295ULL}}}},
        {"Bytes", {{"type", "ay"}, {"value", {1, 2, 255}}}},
        {"NoBytes", {{"type", "ay"}, {"value", json::array()}}},
        {"Struct", {{"type", "(sy)"}, {"value", {"x", 7}}}},
        {"Dict",
         {{"type", "a{sy}"},
          {"value", json::parse(R"json([["a", 1], ["b", 2]])json")}}},
        {"IntKeys",
         {{"type", "a{qs}"},
          {"value", json::parse(R"json([[7, "seven"]])json")}}},
        {"Variant",
         {{"type", "v"}, {"value", {{"type", "s"}, {"value", "inner"}}}}},
    };
    for (const Case& c : cases)
    {
        // All cases share the assertions below, so the trace is what tells which property failed.
        SCOPED_TRACE(c.property);
        const CallResult result =
            client.getProperty(mctpService, device8, types, c.property);
        // ASSERT leaves the whole test, so after a failed call the remaining properties are not
        // read.
        ASSERT_TRUE(result.ok()) << result.error << ": " << result.message;
        // Get returns one argument, so the expected value is wrapped in a list: Byte must give
        // [{"type": "y", "value": 255}].
        EXPECT_EQ(result.args, json::array({c.expected}));
    }
}

// Every case must fail with exactly this error name and text. A call that wrongly succeeds is
// caught by the same comparison, as its error would be empty.
TEST_F(SimPropertyTest, GetAnswersErrorsForFaultsAndWhatIsMissing)
{
    struct Case
    {
        const char* fault; // what a wrong answer would let through
        const char* service;
        const char* path;
        const char* interface;
        const char* property;
        const char* error;
        const char* message;
    };
    // UnknownObject means the called service has no object at the path, even where the path is a
    // parent of objects. UnknownProperty covers both a missing interface and a missing property,
    // so its text names both. In the last case Q does exist in the second "abc" entry, but the
    // search ends at the first entry that has Test.A, and that one has only P.
    const Case cases[] = {
        {"error property not replied as its error", mctpService, device8, types,
         "Broken", "org.freedesktop.DBus.Error.Failed", "read failed"},
        {"error without message given a body", mctpService, device8, types,
         "Bare", "xyz.openbmc_project.Common.Error.NotAllowed", ""},
        {"missing property answered", mctpService, device8, types, "Nope",
         "org.freedesktop.DBus.Error.UnknownProperty",
         "Unknown interface xyz.openbmc_project.Test.Types or property Nope."},
        {"missing interface not answered as sd-bus does", mctpService, device8,
         "xyz.openbmc_project.Test.Nope", "Byte",
         "org.freedesktop.DBus.Error.UnknownProperty",
         "Unknown interface xyz.openbmc_project.Test.Nope or property Byte."},
        {"missing object answered", mctpService,
         "/xyz/openbmc_project/mctp/device/9", types, "Byte",
         "org.freedesktop.DBus.Error.UnknownObject",
         "Unknown object '/xyz/openbmc_project/mctp/device/9'."},
        {"a node above objects taken for an object", mctpService,
         "/xyz/openbmc_project/mctp/device", types, "Byte",
         "org.freedesktop.DBus.Error.UnknownObject",
         "Unknown object '/xyz/openbmc_project/mctp/device'."},
        {"objects of one service served by another", smbiosService, oddPath,
         "xyz.openbmc_project.Test.A", "P",
         "org.freedesktop.DBus.Error.UnknownObject",
         "Unknown object '/xyz/openbmc_project/mctp/device/abc'."},
        {"later entry's property used though the first has the interface",
         mctpService, oddPath, "xyz.openbmc_project.Test.A", "Q",
         "org.freedesktop.DBus.Error.UnknownProperty",
         "Unknown interface xyz.openbmc_project.Test.A or property Q."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.fault);
        const CallResult result =
            client.getProperty(c.service, c.path, c.interface, c.property);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.message, c.message);
    }
}

// The positive side of the lookup rule: among the entries of the called service at the path, the
// first one with the interface answers. Test.A is found in the first "abc" entry, and Test.B only
// after passing on to the second.
TEST_F(SimPropertyTest, RepeatedPathsAndServicesResolveByEntryAndService)
{
    struct Case
    {
        const char* fault;
        const char* service;
        const char* path;
        const char* interface;
        const char* value;
    };
    const Case cases[] = {
        {"first entry with the interface not preferred", mctpService, oddPath,
         "xyz.openbmc_project.Test.A", "first entry"},
        {"later entries of the same path ignored", mctpService, oddPath,
         "xyz.openbmc_project.Test.B", "only in the second entry"},
        {"same path on another service mixed up", smbiosService, device8, types,
         "the SMBIOS one"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.fault);
        // The property follows from the interface, as Test.Types has String and the other two have
        // P. The std::string makes this a comparison of text; two const char pointers would
        // compare addresses.
        const CallResult result = client.getProperty(
            c.service, c.path, c.interface,
            std::string(c.interface) == types ? "String" : "P");
        ASSERT_TRUE(result.ok()) << result.error << ": " << result.message;
        EXPECT_EQ(result.args,
                  json::array({{{"type", "s"}, {"value", c.value}}}));
    }
}

// GetAll must follow the same rule as Get and not merge entries: neither Q nor the second P of
// "abc" may appear.
TEST_F(SimPropertyTest, GetAllAnswersTheFirstEntryWithTheInterface)
{
    const CallResult result = client.call(
        mctpService, oddPath, "org.freedesktop.DBus.Properties", "GetAll",
        [](sd_bus_message* m) {
        return sd_bus_message_append(m, "s", "xyz.openbmc_project.Test.A");
        });
    ASSERT_TRUE(result.ok()) << result.error;
    // The outer list holds the arguments, the next one is the dictionary, and the innermost is its
    // single pair of key and variant.
    EXPECT_EQ(result.args, json::parse(R"json([[["P",
        {"type": "s", "value": "first entry"}]]])json"));
}

// These calls go through the generic call() because they need wrong arguments, other members or
// other interfaces than a plain property read.
TEST_F(SimPropertyTest, DispatchErrorsAreSdBusOwn)
{
    struct Case
    {
        const char* fault;
        const char* interface;
        const char* member;
        // Adds the arguments of the call to the message, so each case can send its own signature.
        SimClient::Append append;
        const char* error;
        const char* message;
    };
    // For Get this is one argument too few, since it takes an interface and a property. For
    // Frobnicate the argument does not matter, as the method itself is unknown.
    const auto oneString = [](sd_bus_message* m) {
        return sd_bus_message_append(m, "s", types);
    };
    const Case cases[] =
        {
            {"Get with one argument answered",
             "org.freedesktop.DBus.Properties", "Get", oneString,
             "org.freedesktop.DBus.Error.InvalidArgs",
             "Expected interface and member parameters"},
            {"Set of a read-only property pretended to work",
             "org.freedesktop.DBus.Properties", "Set",
             [](sd_bus_message* m) {
        // For "v" sd-bus takes the signature of the contents and then the value, hence "y" before
        // 1. The byte travels as an int through the variable arguments.
        return sd_bus_message_append(m, "ssv", types, "Byte", "y", 1);
             },
             "org.freedesktop.DBus.Error.PropertyReadOnly",
             "Property 'Byte' is not writable."},
            {"unknown method on an object answered", types, "Frobnicate",
             oneString, "org.freedesktop.DBus.Error.UnknownMethod",
             "Unknown method Frobnicate or interface "
             "xyz.openbmc_project.Test.Types."},
            // sd-bus reads every interface for "", so an error property of
            // any of them fails it.
            {"GetAll of \"\" did not read every interface",
             "org.freedesktop.DBus.Properties", "GetAll",
             [](sd_bus_message* m) {
        // The object has two error properties, Bare and Broken, and Bare's error is the one
        // expected. Renaming them or changing the order in which properties are read could change
        // this answer.
        return sd_bus_message_append(m, "s", "");
             },
             "xyz.openbmc_project.Common.Error.NotAllowed", ""},
               };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.fault);
        const CallResult result =
            client.call(mctpService, device8, c.interface, c.member, c.append);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.message, c.message);
    }
    // Every case above expects an error, so this call shows that the same object can also be
    // called with success. Ping takes no arguments, and the callback returns 0 without adding any.
    const CallResult ping =
        client.call(mctpService, device8, "org.freedesktop.DBus.Peer", "Ping",
                    [](sd_bus_message*) { return 0; });
    EXPECT_TRUE(ping.ok()) << ping.error << ": " << ping.message;
}

// What Introspect of `path` on the MCTP service says.
std::string introspect(SimClient& client, const char* path)
{
    const CallResult result =
        client.call(mctpService, path, "org.freedesktop.DBus.Introspectable",
                    "Introspect", [](sd_bus_message*) { return 0; });
    // ASSERT cannot be used in a function that returns a value, so the failure is recorded here
    // and the test goes on.
    EXPECT_TRUE(result.ok()) << result.error << ": " << result.message;
    // After a failed call there may be no argument to read, so at(0) is skipped. The empty text
    // then fails the caller's HasSubstr checks as well.
    return result.ok() ? result.args.at(0).get<std::string>() : "";
}

// Goes down the tree one node at a time. Unlike Get, Introspect also answers at /mctp/device, a
// node that has children but no object of its own.
TEST_F(SimPropertyTest, IntrospectionShowsNodesInterfacesAndPropertyTypes)
{
    using ::testing::HasSubstr;
    using ::testing::Not;
    const std::string above = introspect(client, "/xyz/openbmc_project/mctp");
    EXPECT_THAT(above, HasSubstr("<node name=\"device\"/>"));
    // The fixture has no object at this path, so this interface comes from the simulator itself.
    EXPECT_THAT(above, HasSubstr("xyz.openbmc_project.MCTP.Base"));
    const std::string devices =
        introspect(client, "/xyz/openbmc_project/mctp/device");
    // Children are named by their last path element only. "abc" stands in two entries of the
    // fixture but is one node.
    EXPECT_THAT(devices, HasSubstr("<node name=\"8\"/>"));
    EXPECT_THAT(devices, HasSubstr("<node name=\"abc\"/>"));
    const std::string object = introspect(client, device8);
    EXPECT_THAT(
        object,
        HasSubstr("<interface name=\"xyz.openbmc_project.Test.Types\">"));
    EXPECT_THAT(object, HasSubstr("<property name=\"Dict\" type=\"a{sy}\" "
                                  "access=\"read\">"));
    // An error property shows the type its entry gives, "s" by default.
    EXPECT_THAT(object, HasSubstr("<property name=\"Broken\" type=\"s\" "
                                  "access=\"read\">"));
    // Interfaces of later entries of the same path join the object.
    EXPECT_THAT(introspect(client, oddPath),
                HasSubstr("<interface name=\"xyz.openbmc_project.Test.B\">"));
    // The SMBIOS object of the same path is not the MCTP daemon's.
    EXPECT_THAT(object, Not(HasSubstr("the SMBIOS one")));
}

// Runs one simulator with a fault for the MCTP object manager and then one without it, so the
// error can be traced to the managerFaults setting.
TEST(SimManagerFaultTest, GetManagedObjectsOfOneServiceAnswersTheFault)
{
    // The board has an interface without properties. It needs json::object(), because empty braces
    // would make null.
    const json plain = {
        {"objects",
         {{{"service", mctpService},
           {"path", device8},
           {"interfaces",
            {{types, {{"Byte", {{"type", "y"}, {"value", 8}}}}}}}},
          {{"service", smbiosService},
           {"path", "/xyz/openbmc_project/inventory/system/board/MainBoard"},
           {"interfaces",
            {{"xyz.openbmc_project.Inventory.Item.Board", json::object()}}}}}}};
    // Copying a json value copies all of it, so plain stays without the fault for the second
    // simulator.
    json faulty = plain;
    faulty["managerFaults"] = {
        {mctpService,
         {{"error", "org.freedesktop.DBus.Error.UnknownMethod"},
          {"message", "no object manager"}}}};
    // The path given here must be that of the service's object manager, which lies above the
    // objects, not the path of an object.
    const auto managed =
        [](SimClient& client, const char* service, const char* path) {
        return client.call(service, path, "org.freedesktop.DBus.ObjectManager",
                           "GetManagedObjects",
                           [](sd_bus_message*) { return 0; });
    };
    {
        // The block ends this simulator before the next one starts. Both serve the same names, and
        // a bus name has one owner at a time.
        Simulator sim(faulty);
        SimClient client;
        const CallResult failed =
            managed(client, mctpService, "/xyz/openbmc_project/mctp");
        EXPECT_EQ(failed.error, "org.freedesktop.DBus.Error.UnknownMethod");
        EXPECT_EQ(failed.message, "no object manager");
        // Its objects are still served, and the other service's manager
        // answers.
        EXPECT_TRUE(
            client.getProperty(mctpService, device8, types, "Byte").ok());
        // An empty error means that the call succeeded.
        EXPECT_EQ(managed(client, smbiosService,
                          "/xyz/openbmc_project/inventory")
                      .error,
                  "");
    }
    Simulator sim(plain);
    SimClient client;
    EXPECT_EQ(managed(client, mctpService, "/xyz/openbmc_project/mctp").error,
              "");
}

// By default a missing interface gives UnknownProperty, as the error cases above expect. With the
// unreal setting it must give the error named in the fixture, for Get and GetAll alike.
TEST(SimUnrealTest, AMissingInterfaceCanAnswerAnErrorOfTheFixture)
{
    json unreal = fixture;
    unreal["unreal"] = {
        {"missingInterface",
         {{"error", "org.freedesktop.DBus.Error.UnknownInterface"},
          {"message", "no such interface"}}}};
    Simulator sim(unreal);
    SimClient client;
    for (const char* member : {"Get", "GetAll"})
    {
        SCOPED_TRACE(member);
        const CallResult missing = client.call(
            mctpService, device8, "org.freedesktop.DBus.Properties", member,
            [member](sd_bus_message* m) {
            // GetAll takes the interface alone, so the signature has to change with the member.
            return std::string(member) == "Get"
                       ? sd_bus_message_append(m, "ss", "xyz.Nope", "Byte")
                       : sd_bus_message_append(m, "s", "xyz.Nope");
            });
        EXPECT_EQ(missing.error, "org.freedesktop.DBus.Error.UnknownInterface");
        EXPECT_EQ(missing.message, "no such interface");
    }
    // What the object has, and what is no object, stay as sd-bus answers.
    EXPECT_TRUE(client.getProperty(mctpService, device8, types, "Byte").ok());
    // The interface exists here and only the property is missing, so the setting must not apply.
    EXPECT_EQ(client.getProperty(mctpService, device8, types, "Nope").error,
              "org.freedesktop.DBus.Error.UnknownProperty");
    // Here both object and interface are missing. UnknownObject must win, so the setting applies
    // only once an object is found.
    EXPECT_EQ(client
                  .getProperty(mctpService, "/xyz/openbmc_project/nothing",
                               "xyz.Nope", "Byte")
                  .error,
              "org.freedesktop.DBus.Error.UnknownObject");
}

} // namespace
} // namespace mpci::test
