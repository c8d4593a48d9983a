// SPDX-License-Identifier: Apache-2.0
// mpci_register and mpci_unregister against the simulated BMC services.
#include "mpci.h"

#include "board.hpp"
#include "library.hpp"
#include "output_capture.hpp"
#include "simulator.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mpci::test
{
namespace
{

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Boards and the mpci_register call share this vendor ID, so the simulated endpoints and devices
// match what the library is asked to look for.
constexpr uint16_t vendor = 0x1000;
constexpr unsigned rxc430 = 0x10E2;
constexpr unsigned rxc540 = 0x0017;

// What the consumer's ctrl-found callback saw.
struct Found
{
    uint8_t count;
    EidEntry* table;
    // Copied as text during the callback, because `table` points at live storage that a later
    // registration may overwrite.
    std::string tableAtCall;
    // The value of MCTP_RecvReq while the callback runs, which shows whether the new receive
    // callback had been stored by then.
    RecvReqCallback recvAtCall;
    bool busSetAtCall;
};
// Lives at namespace scope because recordFound is passed as a plain function and gets no context
// argument. Tests that register more than once clear it in between, so that a size of 1 or 0
// speaks for the latest registration.
std::vector<Found> found;

int recordFound(uint8_t count, EidEntry* table)
{
    found.push_back({count, table, tableHex(), MCTP_RecvReq, ::bus != nullptr});
    // Being non-zero, it would show up in the result if mpci_register passed it on; the tests
    // still expect 0.
    return 7; // ignored
}

// receiveA and receiveB exist to be told apart by address: a test stores one, offers the other and
// checks which of them MCTP_RecvReq holds.
int receiveA(uint8_t, uint8_t*, uint32_t, uint32_t, uint32_t)
{
    return 0;
}
int receiveB(uint8_t, uint8_t*, uint32_t, uint32_t, uint32_t)
{
    return 0;
}

struct Registration
{
    int result;
    std::string out;
    std::string err;
};

class RegistrationTest : public ::testing::Test
{
  protected:
    // The table and MCTP_RecvReq are globals that outlive a test, so they are reset here. `bus` is
    // not reset, so a test may start with the connection an earlier one left.
    void SetUp() override
    {
        found.clear();
        clearTable();
        MCTP_RecvReq = nullptr;
    }

    // Starts a simulator for the board, registers against it and returns the result with the
    // captured output. Note that `reserved` comes last here but is the second argument of
    // mpci_register.
    Registration registerWith(const Board& board,
                              CtrlFoundCallback ctrlFound = recordFound,
                              RecvReqCallback recvReq = receiveA,
                              uint32_t reserved = 0)
    {
        // emplace destroys the previous simulator before it builds the new one, so two boards are
        // not served side by side. The new one keeps running after the return, for tests that
        // query the bus afterwards.
        sim.emplace(board.fixture);
        // Begins after the simulator is up, so the captured text covers the registration and not
        // the start of the services.
        OutputCapture capture;
        const int result = mpci_register(vendor, reserved, ctrlFound, recvReq);
        auto [out, err] = capture.finish();
        return {result, out, err};
    }

    // Endpoint and device pair up through their shared bus number: EID 8 and card0 on bus 3 give
    // an rxc430 record, EID 9 and card1 on bus 4 an rxc540 one.
    static Board twoControllers()
    {
        Board board;
        board.endpoint(8, vendor, 3, 0, 0);
        board.endpoint(9, vendor, 4, 0, 0);
        board.device("card0", vendor, rxc430, 3, 0);
        board.device("card1", vendor, rxc540, 4, 0);
        return board;
    }

    // Gives EIDs 20, 21 and 22 on buses 1, 2 and 3, all rxc430. None of these EIDs occurs in
    // twoControllers, so records from the two boards can't be confused.
    static Board threeControllers()
    {
        Board board;
        for (int i = 0; i < 3; ++i)
        {
            board.endpoint(20 + i, vendor, i + 1, 0, 0);
            board.device("card" + std::to_string(i), vendor, rxc430, i + 1, 0);
        }
        return board;
    }

    // An endpoint of the right vendor without a device to pair it with, so discovery has something
    // to look at but yields no controller.
    static Board nothing()
    {
        Board board;
        board.endpoint(8, vendor, 3, 0, 0);
        return board;
    }

    std::optional<Simulator> sim;
};

TEST_F(RegistrationTest, FoundControllersAreHandedOverAndRecvIsStored)
{
    const auto r = registerWith(twoControllers());
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].count, 2);
    // The callback receives the library's own array, not a copy.
    EXPECT_EQ(found[0].table, eidList);
    const std::string expected =
        recordHex(8, rxc430, vendor) + recordHex(9, rxc540, vendor) +
        zeroRecordHex + zeroRecordHex + zeroRecordHex;
    EXPECT_EQ(found[0].tableAtCall, expected);
    EXPECT_EQ(tableHex(), expected);
    EXPECT_EQ(MCTP_RecvReq, &receiveA);
}

// Two registrations are needed: the first leaves EID 8 in record 0 and receiveA stored, so the
// callback of the second can tell old state from new. It must see EID 20 already in the table but
// receiveA still in place; receiveB would mean the store came first.
TEST_F(RegistrationTest, TheCallbackRunsWithTheNewTableBeforeRecvIsStored)
{
    ASSERT_EQ(registerWith(twoControllers()).result, 0);
    found.clear();
    ASSERT_EQ(registerWith(threeControllers(), recordFound, receiveB).result,
              0);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(found[0].busSetAtCall);
    // One record takes 45 characters of the hex text, so this compares record 0 alone.
    EXPECT_EQ(found[0].tableAtCall.substr(0, 45),
              recordHex(20, rxc430, vendor));
    EXPECT_EQ(found[0].recvAtCall, &receiveA);
    EXPECT_EQ(MCTP_RecvReq, &receiveB);
}

TEST_F(RegistrationTest, NothingFoundPrintsAndKeepsTheEarlierCallback)
{
    // First registration ever in this state: the callback stays null.
    auto r = registerWith(nothing());
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.out, "[mpci_register] No ctrl found!\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(found.empty());
    EXPECT_EQ(MCTP_RecvReq, nullptr);

    ASSERT_EQ(registerWith(twoControllers()).result, 0);
    // A registration that finds nothing must leave the records of the previous one byte for byte
    // as they were.
    const auto before = tableHex();
    found.clear();
    r = registerWith(nothing(), recordFound, receiveB);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.out, "[mpci_register] No ctrl found!\n");
    EXPECT_TRUE(found.empty());
    EXPECT_EQ(MCTP_RecvReq, &receiveA);
    EXPECT_EQ(tableHex(), before);
    EXPECT_NE(::bus, nullptr);
}

TEST_F(RegistrationTest, NullCallbacks)
{
    struct Case
    {
        std::string name;
        CtrlFoundCallback ctrlFound;
        RecvReqCallback recvReq;
    };
    const std::vector<Case> cases = {
        {"null recvReq clears the stored callback", recordFound, nullptr},
        {"null ctrlFound is skipped", nullptr, receiveB},
        {"both null", nullptr, nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        found.clear();
        // Preset to a non-null value so that a null recvReq is seen to overwrite it. Contrast a
        // registration that finds nothing, which leaves the stored callback alone.
        MCTP_RecvReq = receiveA;
        const auto r = registerWith(twoControllers(), c.ctrlFound, c.recvReq);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(found.size(), c.ctrlFound ? 1u : 0u);
        EXPECT_EQ(MCTP_RecvReq, c.recvReq);
        EXPECT_EQ(eidList[1].eid, 9);
    }
}

TEST_F(RegistrationTest, TheSecondArgumentHasNoEffect)
{
    for (const uint32_t reserved : {0u, 1u, 0xFFFFFFFFu, 0x80000000u})
    {
        SCOPED_TRACE(reserved);
        found.clear();
        // Without this, EID 8 from the previous pass would satisfy the check on record 0 below.
        clearTable();
        const auto r =
            registerWith(twoControllers(), recordFound, receiveA, reserved);
        EXPECT_EQ(r.result, 0);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].count, 2);
        EXPECT_EQ(eidList[0].eid, 8);
    }
}

// Three records are written (20, 21, 22), then one (40). Just record 0 is replaced, so 21 and 22
// stay behind as stale entries; the count of 1 given to the callback is what tells a consumer
// where the current records end.
TEST_F(RegistrationTest, AShorterRegistrationLeavesLaterRecordsAlone)
{
    ASSERT_EQ(registerWith(threeControllers()).result, 0);
    Board one;
    one.endpoint(40, vendor, 9, 0, 0);
    one.device("only", vendor, rxc540, 9, 0);
    found.clear();
    ASSERT_EQ(registerWith(one).result, 0);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].count, 1);
    EXPECT_EQ(tableHex(),
              recordHex(40, rxc540, vendor) + recordHex(21, rxc430, vendor) +
                  recordHex(22, rxc430, vendor) + zeroRecordHex +
                  zeroRecordHex);
}

TEST_F(RegistrationTest, UnregisterChangesNothing)
{
    ASSERT_EQ(registerWith(twoControllers()).result, 0);
    // The raw address is kept to show that `bus` still holds the same connection object, not
    // merely some connection.
    const auto* connection = ::bus.get();
    const auto table = tableHex();
    EXPECT_EQ(mpci_unregister(), 0);
    EXPECT_EQ(mpci_unregister(), 0);
    EXPECT_EQ(::bus.get(), connection);
    EXPECT_EQ(tableHex(), table);
    EXPECT_EQ(MCTP_RecvReq, &receiveA);
    // The connection is still usable.
    const auto value = getProperty(mctpService, endpointPath(8),
                                   vendorDefinedInterface, "VendorID");
    EXPECT_EQ(std::get<std::string>(value), "0x1000");
}

// These failures return 1, as finding nothing does, but report on stderr and leave stdout empty.
// Neither callback takes effect: ctrlFound is not called and the earlier MCTP_RecvReq stays.
TEST_F(RegistrationTest, ADiscoveryErrorFailsTheRegistrationWithOneLine)
{
    struct Case
    {
        std::string name;
        Board board;
        std::string err;
        std::string tableRecord0;
    };
    // The EID is read from the last part of the object path, and "abc" is no number.
    Board badEid;
    badEid.endpointAt(std::string(endpointSubtree) + "/abc", text("0x1000"),
                      byte(3), byte(0), byte(0));
    Board badType;
    badType.endpointAt(endpointPath(8), text("0x1000"), text("3"), byte(0),
                       byte(0));
    // The first device completes record 0 before "zz" fails to parse. Nothing is rolled back, so
    // the record for EID 8 remains although the registration fails.
    Board afterOne;
    afterOne.endpoint(8, vendor, 3, 0, 0);
    afterOne.device("card", vendor, rxc430, 3, 0);
    // Sorted after "card" in the mapper's reply.
    afterOne.deviceAt("later", text("0x1000"), text("zz"), byte(3), byte(0));
    // D-Bus allows no trailing slash on an object path other than the root, so sd-bus rejects it
    // while building the call.
    Board slash;
    // No real service has such a path: only an unreal mapper lists it.
    slash.unreal("mapperOrder", "fixture");
    slash.endpointAt(std::string(endpointSubtree) + "/", text("0x1000"),
                     byte(3), byte(0), byte(0));
    // The expected lines hold the exact what() texts of libstdc++ and sd-bus exceptions; another
    // standard library may word the first two differently.
    const std::vector<Case> cases = {
        {"unparsable EID", badEid, "[mpci_register] stoi\n", zeroRecordHex},
        {"wrong property type", badType,
         "[mpci_register] std::get: wrong index for variant\n", zeroRecordHex},
        {"error after a record was written", afterOne, "[mpci_register] stoi\n",
         recordHex(8, rxc430, vendor)},
        {"path sd-bus refuses", slash,
         "[mpci_register] sd_bus_message_new_method_call: "
         "org.freedesktop.DBus.Error.InvalidArgs: Invalid argument\n",
         zeroRecordHex},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        found.clear();
        clearTable();
        MCTP_RecvReq = receiveA;
        const auto r = registerWith(c.board, recordFound, receiveB);
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(found.empty());
        EXPECT_EQ(MCTP_RecvReq, &receiveA);
        EXPECT_EQ(tableHex().substr(0, 45), c.tableRecord0);
        EXPECT_NE(::bus, nullptr);
    }
}

TEST_F(RegistrationTest, RepeatedRegistrationsKeepTheConnectionUsable)
{
    for (int i = 0; i < 5; ++i)
    {
        SCOPED_TRACE(i);
        ASSERT_EQ(registerWith(twoControllers()).result, 0);
        // Reads through the library's connection after the simulator was replaced; 4 is the bus
        // number twoControllers gives EID 9.
        const auto value = getProperty(mctpService, endpointPath(9),
                                       pciDeviceInterface, "Bus");
        EXPECT_EQ(std::get<uint8_t>(value), 4);
    }
}

// Points the thread's default connection somewhere for one scope.
class SystemBusAddress
{
  public:
    // Changes the environment of the whole process, and affects connections opened while the
    // object lives, not those already open.
    explicit SystemBusAddress(const std::string& address)
    {
        if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"))
        {
            // Copied into a string because the setenv below may invalidate the pointer getenv
            // returned.
            saved = old;
        }
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    }
    ~SystemBusAddress()
    {
        setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
    }
    // A copy would restore the variable a second time, at the end of its own scope.
    SystemBusAddress(const SystemBusAddress&) = delete;
    SystemBusAddress& operator=(const SystemBusAddress&) = delete;

  private:
    std::string saved;
};

TEST_F(RegistrationTest, WithoutABusTheRegistrationFindsNothingAndRecovers)
{
    ASSERT_EQ(registerWith(twoControllers()).result, 0);
    {
        SystemBusAddress unreachable("unix:path=/nonexistent/mpci-test-bus");
        found.clear();
        OutputCapture capture;
        // Called directly rather than through registerWith, which would replace the simulator
        // while the address is unreachable.
        const int result = mpci_register(vendor, 0, recordFound, receiveB);
        const auto [out, err] = capture.finish();
        EXPECT_EQ(result, 1);
        EXPECT_EQ(out, "[mpci_register] No ctrl found!\n");
        // Two discovery queries fail with one line each. The pattern must match the whole text,
        // and [^\n]+ stays within a line, so a third line would fail the test; the reason itself
        // is left open.
        EXPECT_THAT(err, MatchesRegex("Error getting managed objects: [^\n]+\n"
                                      "Error getting managed objects: "
                                      "[^\n]+\n"));
        EXPECT_TRUE(found.empty());
        // The pointer is set even though no bus could be reached, so a non-null `bus` does not
        // prove a working connection.
        EXPECT_NE(::bus, nullptr);
        EXPECT_EQ(MCTP_RecvReq, &receiveA);
    }
    // Back on the test bus, a new registration connects again.
    const auto r = registerWith(twoControllers(), recordFound, receiveB);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(MCTP_RecvReq, &receiveB);
}

// Before any registration `bus` is empty: each query fails as if the bus
// were unreachable, and nothing crashes.
TEST(UnconnectedLibrary, QueriesFailThroughTheirHandledPaths)
{
    ::bus.reset();
    OutputCapture capture;
    const auto value = getProperty(mctpService, endpointPath(8),
                                   vendorDefinedInterface, "VendorID");
    const auto paths = getDedicatedPaths(endpointSubtree, pciDeviceInterface);
    const auto count = prepareEidList(vendor);
    const auto [out, err] = capture.finish();
    // Index 0 is the std::string alternative, which a failed getProperty returns empty instead of
    // throwing.
    EXPECT_EQ(value.index(), 0u);
    EXPECT_EQ(std::get<std::string>(value), "");
    EXPECT_TRUE(paths.empty());
    EXPECT_EQ(count, 0);
    EXPECT_EQ(out, "");
    const std::string notConnected =
        "sd_bus_message_new_method_call: System.Error.ENOTCONN: Transport "
        "endpoint is not connected\n";
    // Four failures in call order: one from getProperty, one from getDedicatedPaths and two from
    // prepareEidList, which makes two queries of its own.
    EXPECT_EQ(err, "Failed to get property from "
                   "/xyz/openbmc_project/mctp/device/8: " +
                       notConnected +
                       "Error getting managed objects: " + notConnected +
                       "Error getting managed objects: " + notConnected +
                       "Error getting managed objects: " + notConnected);
}

} // namespace
} // namespace mpci::test
