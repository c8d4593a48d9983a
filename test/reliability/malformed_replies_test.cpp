// SPDX-License-Identifier: Apache-2.0
// Services that answer with every malformed shape the simulator can serve:
// each property in every D-Bus type, numbers at and past their limits, odd
// object paths, replies that are not what the method returns, and sizes far
// beyond the usual. The consumer always gets the documented status and
// lines, never a crash or a write past its buffer.
#include "mpci.h"

#include "board.hpp"
#include "consumer.hpp"
#include "library.hpp"
#include "simulator.hpp"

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
using ::testing::StartsWith;

// A request sd-bus refuses to build leaves discovery as an error.
const std::string refused = "[mpci_register] sd_bus_message_new_method_call: "
                            "org.freedesktop.DBus.Error.InvalidArgs: Invalid "
                            "argument\n";
// What std::get throws when a variant holds another alternative than the one asked for. It ends
// the whole discovery, unlike a text that merely does not match.
const std::string wrongIndex =
    "[mpci_register] std::get: wrong index for variant\n";
// std::stoi throws with this same text whether it finds no digits or a number out of range, so
// both kinds of bad text are expected to give one line.
const std::string stoiLine = "[mpci_register] stoi\n";
// Served without a message, so the library's error lines end right after this name.
const std::string brokenError = "org.example.Error.Broken";

// One endpoint (EID 8, bus 3) and one inventory device at its location,
// with one property replaced.
struct Override
{
    std::string property; // "" for none
    json value;
};

// The names tell the two objects apart by spelling: "VendorID" replaces the endpoint's vendor and
// leaves the device's alone, while "VendorId" does the reverse. An empty Override matches no name
// and gives a sound board, which registers as `found`.
Board controllerWith(const Override& o)
{
    // Every property passes through here, so a name that matches none of the eight changes nothing
    // and the case would silently test the sound board.
    auto pick = [&](const std::string& name, const json& fallback) {
        return o.property == name ? o.value : fallback;
    };
    Board board;
    board.endpointAt(endpointPath(8), pick("VendorID", text("0x1000")),
                     pick("Bus", byte(3)), pick("Device", byte(0)),
                     pick("Function", byte(0)));
    board.deviceAt("card", pick("VendorId", text("0x1000")),
                   pick("DeviceId", text("0x10e2")),
                   pick("PcieBusNum", byte(3)), pick("PcieDeviceNum", byte(0)));
    return board;
}

// What a registration against a board must give.
struct Expected
{
    int result;
    std::string out;
    std::string err; // exact
    // Compared only when `result` is MPCI_OK; otherwise no table may have been handed over at all.
    std::vector<uint8_t> eids = {};
};

// Success is silent: nothing on either stream, and one table that holds EID 8.
const Expected found{MPCI_OK, "", "", {8}};
// The objects were read but none fitted, so the usual line for no controller goes to standard
// output and standard error stays empty.
const Expected skipped{MPCI_NO_CTRL, noCtrlLine, ""};
// The result is the same MPCI_NO_CTRL as for `skipped`. What tells an aborted discovery from a
// fruitless one is the output: the error line on standard error, and no line for a missing
// controller.
Expected failsWith(const std::string& err)
{
    return {MPCI_NO_CTRL, "", err};
}

class MalformedRepliesTest : public ::testing::Test
{
  protected:
    // The receive handler and the recorded callbacks are globals that outlive a test, so each test
    // starts by emptying them.
    void SetUp() override
    {
        clearCallbacks();
        clearTable();
        MCTP_RecvReq = nullptr;
    }

    // Runs one whole registration against a board of its own. The tests call it in loops, so it
    // clears what the case before it left: a handler still set from a success would make the next
    // failure look wrong.
    void expectRegistration(const Board& board, const Expected& expected)
    {
        clearCallbacks();
        MCTP_RecvReq = nullptr;
        // emplace destroys the previous simulator before it builds the next, so two never run side
        // by side.
        sim.emplace(board.fixture);
        const auto r = registerConsumer();
        EXPECT_EQ(r.result, expected.result);
        EXPECT_EQ(r.out, expected.out);
        EXPECT_EQ(r.err, expected.err);
        if (expected.result == MPCI_OK)
        {
            // Exactly one table is expected, so a second report of the same EIDs fails here too.
            EXPECT_THAT(seen.eidTables, ElementsAre(expected.eids));
            EXPECT_EQ(MCTP_RecvReq, &onReceive);
        }
        else
        {
            // A failed registration must leave nothing behind: no table reported and no handler
            // installed.
            EXPECT_TRUE(seen.eidTables.empty());
            EXPECT_EQ(MCTP_RecvReq, nullptr);
        }
    }

    std::optional<Simulator> sim;
};

// Each of the eight properties discovery reads, in every type the fixture
// can give it, and as an error reply without text.
TEST_F(MalformedRepliesTest, EveryPropertyInEveryType)
{
    struct Type
    {
        std::string signature;
        json value;
    };
    // Every type here is neither `s` nor `y`, the two that the properties properly have. Those two
    // are covered by the fixed cases below. With these fifteen and the three fixed ones, eight
    // properties make 144 registrations.
    const std::vector<Type> others = {
        {"n", -3},
        {"q", 3},
        {"i", -3},
        {"u", 3},
        {"x", -3},
        {"t", 3},
        {"b", true},
        {"d", 1.5},
        {"o", "/xyz/openbmc_project/x"},
        {"g", "s"},
        {"as", {"0x1000"}},
        {"ay", {3}},
        {"a{sv}", {{"k", text("0x1000")}}},
        {"(sy)", {"0x1000", 3}},
        {"v", text("0x1000")},
    };
    struct Property
    {
        std::string name;
        std::string path;
        bool isText;
        json good;
    };
    const std::vector<Property> properties = {
        {"VendorID", endpointPath(8), true, text("0x1000")},
        {"Bus", endpointPath(8), false, byte(3)},
        {"Device", endpointPath(8), false, byte(0)},
        {"Function", endpointPath(8), false, byte(0)},
        {"VendorId", devicePath("card"), true, text("0x1000")},
        {"DeviceId", devicePath("card"), true, text("0x10e2")},
        {"PcieBusNum", devicePath("card"), false, byte(3)},
        {"PcieDeviceNum", devicePath("card"), false, byte(0)},
    };
    for (const auto& p : properties)
    {
        // Text properties take `s` only: a byte is an error, any other type
        // reads as "" and passes the object over. Numbers take `y` only.
        const Expected otherType = p.isText ? skipped : failsWith(wrongIndex);
        // Names the object whose property failed, so the expected line differs between the
        // endpoint and the device.
        const std::string errorLine = "Failed to get property from " + p.path +
                                      ": sd_bus_call: " + brokenError + "\n";
        struct Case
        {
            std::string name;
            json value;
            Expected expected;
        };
        // Text and byte are the alternatives the reader knows, so each given for the other is a
        // wrong index. An error reply prints its own line first. A text then counts as empty and
        // the object is passed over, while a number still fails in std::get, which adds the second
        // line.
        std::vector<Case> cases = {
            {"the right type", p.good, found},
            {"the other alternative", p.isText ? byte(0x10) : text("3"),
             failsWith(wrongIndex)},
            {"an error reply without text",
             {{"error", brokenError}},
             p.isText ? Expected{MPCI_NO_CTRL, noCtrlLine, errorLine}
                      : failsWith(errorLine + wrongIndex)},
        };
        for (const auto& t : others)
        {
            cases.push_back(
                {t.signature, typed(t.signature, t.value), otherType});
        }
        for (const auto& c : cases)
        {
            SCOPED_TRACE(p.name + " as " + c.name);
            expectRegistration(controllerWith({p.name, c.value}), c.expected);
        }
    }
}

// Numbers at the edges of what the library reads: the signed 32-bit range
// of the texts and of the EID (which an object path holds without a sign),
// and bytes at their largest.
TEST_F(MalformedRepliesTest, NumbersAtAndPastTheirLimits)
{
    struct Case
    {
        std::string name;
        Board board;
        Expected expected;
    };
    // Changes the endpoint's vendor only. The device keeps 0x1000, so `found` needs a text that
    // reads as that same number.
    auto vendorText = [](const std::string& t) {
        return controllerWith({"VendorID", text(t)});
    };
    auto deviceText = [](const std::string& t) {
        return controllerWith({"DeviceId", text(t)});
    };
    // The EID is the last element of the object path, so the path is put together by hand to hold
    // numbers no EID could have.
    auto eidPath = [](const std::string& last) {
        Board board;
        board.endpointAt(std::string(endpointSubtree) + "/" + last,
                         text("0x1000"), byte(3), byte(0), byte(0));
        board.device("card", vendor, rxc430, 3, 0);
        return board;
    };
    // The device is given the endpoint's bus and device number, 255 each, so that the two still
    // match at the top of the byte range.
    Board largestBytes;
    largestBytes.endpoint(8, vendor, 255, 255, 255);
    largestBytes.device("card", vendor, rxc430, 255, 255);
    // Texts are read in base 16 with or without "0x": "1000" after two tabs is 4096, just like
    // "0x1000". The signed range ends at 0x7fffffff and -0x80000000, and one step past either
    // makes stoi throw. "0x" alone reads its zero and stops at the x. An EID is read in decimal
    // and cut to a byte: 2147483647 & 0xff = 255, one more no longer fits.
    const std::vector<Case> cases = {
        {"vendor 0x7fffffff fits and is another vendor",
         vendorText("0x7fffffff"), skipped},
        {"vendor 0x80000000 does not fit", vendorText("0x80000000"),
         failsWith(stoiLine)},
        {"vendor -0x80000000 fits", vendorText("-0x80000000"), skipped},
        {"vendor -0x80000001 does not fit", vendorText("-0x80000001"),
         failsWith(stoiLine)},
        {"vendor of white space only", vendorText(" \t\n"),
         failsWith(stoiLine)},
        {"vendor of a sign only", vendorText("-"), failsWith(stoiLine)},
        {"vendor 0x reads as 0", vendorText("0x"), skipped},
        {"vendor with a newline after it", vendorText("0x1000\n"), found},
        {"vendor after tabs", vendorText("\t\t1000"), found},
        {"device -0x80000000",
         deviceText("-0x80000000"),
         {MPCI_NO_CTRL, noCtrlLine, "DeviceId[80000000] is not support.\n"}},
        {"device 0x7fffffff",
         deviceText("0x7fffffff"),
         {MPCI_NO_CTRL, noCtrlLine, "DeviceId[7fffffff] is not support.\n"}},
        {"device 0x80000000 does not fit", deviceText("0x80000000"),
         failsWith(stoiLine)},
        {"EID 2147483647 keeps its low byte",
         eidPath("2147483647"),
         {MPCI_OK, "", "", {255}}},
        {"EID 2147483648 does not fit", eidPath("2147483648"),
         failsWith(stoiLine)},
        {"bus, device and function 255 make location ffff", largestBytes,
         found},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        expectRegistration(c.board, c.expected);
    }
}

// The mapper answers paths that are no object paths, or objects no service
// has.
TEST_F(MalformedRepliesTest, OddPathsFromTheMapper)
{
    struct Case
    {
        std::string name;
        std::vector<std::string> paths;
        Expected expected;
    };
    // The first five are refused while the property request is being built, so discovery ends
    // there. "/nowhere/8" is well formed: the call goes out, the error reply is printed, and the
    // object is passed over. A path listed a thousand times must still give EID 8 once in the
    // table.
    const std::vector<Case> cases = {
        {"an empty path", {""}, failsWith(refused)},
        {"a relative path", {"xyz/8"}, failsWith(refused)},
        {"a path ending in a slash",
         {endpointPath(8) + "/"},
         failsWith(refused)},
        {"a double slash", {"/xyz//8"}, failsWith(refused)},
        {"a character paths cannot hold",
         {"/xyz/openbmc-project/8"},
         failsWith(refused)},
        {"an object no service has",
         {"/nowhere/8"},
         {MPCI_NO_CTRL, noCtrlLine,
          "Failed to get property from /nowhere/8: sd_bus_call: "
          "org.freedesktop.DBus.Error.UnknownObject: Unknown object "
          "'/nowhere/8'.\n"}},
        {"the endpoint a thousand times",
         std::vector<std::string>(1000, endpointPath(8)), found},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Board board = controllerWith({});
        // Only the answer for the endpoints is replaced. The rest of the board is sound, so the
        // outcome depends on these paths alone.
        board.mapperFault(endpointSubtree, {{"reply", typed("as", c.paths)}});
        expectRegistration(board, c.expected);
    }
}

// The mapper answers something other than one array of strings.
TEST_F(MalformedRepliesTest, MapperRepliesOfTheWrongShape)
{
    // Only the part before sd-bus's own error text, which may differ from shape to shape.
    const std::string notAnArray =
        "Error getting managed objects: sd_bus_message_enter_container "
        "emplace_back_container: ";
    struct Case
    {
        std::string name;
        json reply;
        Expected expected; // err: the beginning of the one line
    };
    // The signature decides, not the content: object paths are strings too, yet "ao" is not the
    // "as" that is read. Arguments after the first array are ignored, so the last case registers
    // as usual. Where the list cannot be read, discovery carries on as if it were empty and prints
    // the line for no controller as well.
    const std::vector<Case> cases = {
        {"a string",
         text(endpointPath(8)),
         {MPCI_NO_CTRL, noCtrlLine, notAnArray}},
        {"object paths",
         typed("ao", {endpointPath(8)}),
         {MPCI_NO_CTRL, noCtrlLine, notAnArray}},
        {"an array of arrays",
         typed("aas", {{endpointPath(8)}}),
         {MPCI_NO_CTRL, noCtrlLine, notAnArray}},
        {"a dictionary",
         typed("a{ss}", {{endpointPath(8), "x"}}),
         {MPCI_NO_CTRL, noCtrlLine, notAnArray}},
        {"the paths in a variant",
         typed("v", typed("as", {endpointPath(8)})),
         {MPCI_NO_CTRL, noCtrlLine, notAnArray}},
        {"no arguments", json::array(), {MPCI_NO_CTRL, noCtrlLine, notAnArray}},
        {"the paths, then more arguments",
         json::array(
             {typed("as", {endpointPath(8)}), text("x"), typed("u", 1)}),
         found},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Board board = controllerWith({});
        board.mapperFault(endpointSubtree, {{"reply", c.reply}});
        // Done here step by step, because expectRegistration compares standard error exactly and
        // these cases know only how it begins.
        clearCallbacks();
        sim.emplace(board.fixture);
        const auto r = registerConsumer();
        EXPECT_EQ(r.result, c.expected.result);
        EXPECT_EQ(r.out, c.expected.out);
        // An empty beginning would match any output, so silence is checked on its own.
        if (c.expected.err.empty())
        {
            EXPECT_EQ(r.err, "");
        }
        else
        {
            EXPECT_THAT(r.err, StartsWith(c.expected.err));
            EXPECT_EQ(linesOf(r.err).size(), 1u) << r.err;
        }
    }
}

// The MCTP daemon answers something other than a byte array first.
TEST_F(MalformedRepliesTest, PayloadRepliesOtherThanBytes)
{
    // The outer array lists the reply's arguments, each with its own type. The bytes must come
    // first: in the last case they are there, but behind a string, and the read fails all the
    // same.
    const std::vector<std::pair<std::string, json>> replies = {
        {"a string", json::array({text("7e")})},
        {"a byte", json::array({byte(0x7e)})},
        {"16-bit words", json::array({typed("aq", {1, 2})})},
        {"32-bit words", json::array({typed("au", {1})})},
        {"booleans", json::array({typed("ab", {true})})},
        {"strings", json::array({typed("as", {"7e"})})},
        {"arrays of bytes", json::array({typed("aay", {{0x7e}})})},
        {"bytes in a struct", json::array({typed("(ay)", {{0x7e}})})},
        {"bytes in a variant", json::array({typed("v", typed("ay", {0x7e}))})},
        {"a byte dictionary", json::array({typed("a{yy}", {{"1", 2}})})},
        {"no arguments", json::array()},
        {"a string, then the bytes",
         json::array({text("x"), typed("ay", {0x7e})})},
    };
    // sd-bus's own error for a read of a type the message does not hold
    // next, or of a message that holds nothing more.
    const std::string notBytes =
        "D-Bus method call failed: sd_bus_message_read_array: "
        "System.Error.ENXIO: No such device or address";
    connectLibrary();
    // No registration runs in this test, so the handler is set by hand. Without it, the later
    // check that no response was delivered would hold for the wrong reason.
    MCTP_RecvReq = onReceive;
    for (const auto& [name, reply] : replies)
    {
        SCOPED_TRACE(name);
        clearCallbacks();
        Board board;
        board.mctpEndpoint(8, {{"default", {{"reply", reply}}}});
        sim.emplace(board.fixture);
        // The 2 is the number of attempts, and it shows in everything below: two failed lines, two
        // error lines and two exchanges at the simulator.
        const auto s = sendTo(8, {0x7e, 0x01}, 2);
        EXPECT_EQ(s.result, MPCI_SEND_FAILED);
        EXPECT_EQ(s.respLen, 0u);
        EXPECT_EQ(s.out, repeated(failedLine, 2));
        const auto lines = linesOf(s.err);
        ASSERT_EQ(lines.size(), 2u) << s.err;
        for (const auto& line : lines)
        {
            EXPECT_EQ(line, notBytes);
        }
        // Every byte still has the fill value, so not even part of a reply was copied.
        EXPECT_EQ(s.buffer, std::vector<uint8_t>(65, fill));
        EXPECT_TRUE(seen.responses.empty());
        // Both attempts reached the daemon: a reply of the wrong type is tried again like any
        // other failure.
        EXPECT_EQ(exchangeCount(*sim), 2u);
    }
}

// Responses past 65535 bytes never fit: each attempt fails without the
// exchange's own line, and nothing is written into the buffer.
TEST_F(MalformedRepliesTest, ResponsesLargerThanAnyBuffer)
{
    struct Case
    {
        std::string name;
        size_t responseSize;
        uint32_t capacity;
    };
    // 65536 is one byte more than the largest capacity. In the second case the caller claims far
    // more room than 65535, and the response must still be turned away. 16u << 20 is 16777216
    // bytes, far past what any caller can take.
    const std::vector<Case> cases = {
        {"65536 bytes for the largest capacity", 65536, 65535},
        {"65536 bytes for a capacity offered as 65535", 65536, 0xFFFFFFFF},
        {"16 MiB", 16u << 20, 65535},
    };
    connectLibrary();
    MCTP_RecvReq = onReceive;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        clearCallbacks();
        Board board;
        board.mctpEndpoint(8,
                           {{"default", {{"respondLength", c.responseSize}}}});
        sim.emplace(board.fixture);
        const auto s = sendTo(8, {0x7e}, 2, c.capacity);
        EXPECT_EQ(s.result, MPCI_SEND_FAILED);
        EXPECT_EQ(s.respLen, 0u);
        EXPECT_EQ(s.out, repeated(failedLine, 2));
        // Unlike a reply of the wrong type, one that is too long leaves standard error empty; only
        // the failed lines on standard output tell of it.
        EXPECT_EQ(s.err, "");
        // The buffer is checked to its full 65536 bytes, one past the largest capacity, so a write
        // just over the end would show.
        EXPECT_EQ(s.buffer, std::vector<uint8_t>(65536, fill));
        EXPECT_TRUE(seen.responses.empty());
    }
}

// Calls the path lookup directly, without a registration, to see the mapper's list before
// discovery makes anything of it.
TEST_F(MalformedRepliesTest, AHundredThousandPathsComeBackInOrder)
{
    std::vector<std::string> paths;
    paths.reserve(100000);
    for (int i = 0; i < 100000; ++i)
    {
        // Every seventh path, from 0 on, repeats the one ending in 8, which i = 8 also yields. A
        // lookup that sorted the list or dropped duplicates would therefore not give back the same
        // vector.
        paths.push_back("/xyz/openbmc_project/mctp/device/" +
                        std::to_string(i % 7 == 0 ? 8 : i));
    }
    Board board;
    board.mapperFault(endpointSubtree, {{"reply", typed("as", paths)}});
    sim.emplace(board.fixture);
    connectLibrary();
    OutputCapture capture;
    const auto got = getDedicatedPaths(endpointSubtree, pciDeviceInterface);
    const auto [out, err] = capture.finish();
    EXPECT_TRUE(got == paths);
    EXPECT_EQ(err, "");
}

// Property texts of a megabyte are read whole, by the same rules; an object
// path that long is one sd-bus refuses.
TEST_F(MalformedRepliesTest, MegabyteTexts)
{
    const size_t mb = 1u << 20;
    Board longPath;
    // sd-bus takes no such path as an object path: only an unreal mapper
    // lists it.
    longPath.unreal("mapperOrder", "fixture");
    // The zeros before the 8 would still read as EID 8, so the failure can only come from the
    // path's length and not from its number.
    longPath.endpointAt(std::string(endpointSubtree) + "/" +
                            std::string(mb, '0') + "8",
                        text("0x1000"), byte(3), byte(0), byte(0));
    longPath.device("card", vendor, rxc430, 3, 0);
    struct Case
    {
        std::string name;
        Board board;
        Expected expected;
    };
    // Leading zeros and spaces do not count towards the value, so a megabyte of them still leaves
    // 0x1000 or 0x10e2. A megabyte of "f" is all digits but out of range, and "g" is no
    // hexadecimal digit at all; both end in the same stoi line. The cases reach the texts of both
    // objects, the endpoint's and the device's.
    const std::vector<Case> cases = {
        {"a vendor after a megabyte of zeros",
         controllerWith(
             {"VendorID", text("0x" + std::string(mb, '0') + "1000")}),
         found},
        {"a vendor of a megabyte of digits",
         controllerWith({"VendorID", text(std::string(mb, 'f'))}),
         failsWith(stoiLine)},
        {"a megabyte of letters as the vendor",
         controllerWith({"VendorId", text(std::string(mb, 'g'))}),
         failsWith(stoiLine)},
        {"a device id after a megabyte of spaces",
         controllerWith({"DeviceId", text(std::string(mb, ' ') + "10e2")}),
         found},
        {"an endpoint path of a megabyte", longPath, failsWith(refused)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        expectRegistration(c.board, c.expected);
    }
}

} // namespace
} // namespace mpci::test
