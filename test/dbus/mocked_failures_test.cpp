// SPDX-License-Identifier: Apache-2.0
// Failures a real bus cannot produce: refused messages, replies that break
// part-way, memory running out. The library's connection is a mocked one.
#include "mpci.h"

#include "library.hpp"
#include "mocked_bus.hpp"
#include "output_capture.hpp"

#include <systemd/sd-bus.h>

#include <sdbusplus/test/sdbus_mock.hpp>

#include <cerrno>
#include <new>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mpci::test
{
namespace
{

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::StrEq;

// The tail sd-bus gives an error made from -EIO. An expected line is built as the library's lead,
// the name of the failing step, then this text.
const std::string eio =
    ": org.freedesktop.DBus.Error.IOError: Input/output error\n";

// Puts a mocked sd-bus behind the library's global connection, so the library functions run
// unchanged while a test decides what each sd-bus step returns.
class MockedBusTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Errors are built by sd-bus itself, so their texts are the real ones.
        useRealErrors(mock);
        ::bus = std::make_unique<sdbusplus::bus_t>(
            sdbusplus::get_mocked_new(&mock));
    }

    // The connection holds a pointer to the mock, so it is dropped here, before the fixture's
    // members are destroyed.
    void TearDown() override
    {
        ::bus.reset();
    }

    // An `as` reply of these strings, whose read fails at `failAt` (one of
    // "read", "at_end", "exit") after `good` strings, or never.
    void replyPaths(const std::vector<const char*>& strings, size_t good,
                    const std::string& failAt)
    {
        // A positive return means the array was entered, so reading goes on to the strings.
        ON_CALL(mock, sd_bus_message_enter_container(_, 'a', StrEq("s")))
            .WillByDefault(Return(1));
        // The lambdas run after this function has returned, so they keep copies of the arguments;
        // the counter is reached through `this` because the end check and the read must agree on
        // the position.
        ON_CALL(mock, sd_bus_message_at_end(_, 0))
            .WillByDefault([this, strings, good, failAt](sd_bus_message*, int) {
                // The failure comes when `good` strings have been handed out: with good = 2 the
                // check answers 0 twice, and the third one fails before a third read.
                if (failAt == "at_end" && served == good)
                {
                    return -EIO;
                }
                return served == strings.size() ? 1 : 0;
            });
        ON_CALL(mock, sd_bus_message_read_basic(_, 's', _))
            .WillByDefault(
                [this, strings, good, failAt](sd_bus_message*, char, void* p) {
            // Fails before the output pointer is written or the counter moves, so the string at
            // this position is not delivered.
            if (failAt == "read" && served == good)
            {
                return -EIO;
            }
            *static_cast<const char**>(p) = strings.at(served++);
            return 1;
            });
        // Reached after the strings have been read, so a failure here comes when the whole list is
        // already in hand.
        ON_CALL(mock, sd_bus_message_exit_container(_))
            .WillByDefault(Return(failAt == "exit" ? -EIO : 1));
    }

    // NiceMock keeps GoogleMock quiet about calls without an expectation; its warnings go to
    // stdout, which the tests capture and compare with the empty string.
    NiceMock<sdbusplus::SdBusMock> mock;
    // Strings handed out so far in the current reply. It must be zero before a new reply is read,
    // or reading would start part-way through the list.
    size_t served = 0;
};

// A failure part-way is reported on stderr but does not discard the result: the caller gets the
// strings read up to that point, and the call returns normally.
TEST_F(MockedBusTest, APathReplyThatBreaksKeepsThePathsReadBeforeIt)
{
    struct Case
    {
        std::string failAt;
        size_t good;
        std::vector<std::string> paths;
        std::string err;
    };
    // The repeated "/a/1" shows that duplicates are kept and the order of the reply is preserved.
    const std::vector<const char*> strings = {"/a/1", "/a/2", "/a/1"};
    const std::string lead = "Error getting managed objects: ";
    // For {"read", 1}, the first read delivers "/a/1", the end check then answers 0, and the
    // second read fails, leaving one path. For {"exit", 3} all three are read and only leaving the
    // array fails, so all three are returned along with an error line.
    const std::vector<Case> cases = {
        {"read", 0, {}, lead + "sd_bus_message_read_basic string" + eio},
        {"read", 1, {"/a/1"}, lead + "sd_bus_message_read_basic string" + eio},
        {"read",
         2,
         {"/a/1", "/a/2"},
         lead + "sd_bus_message_read_basic string" + eio},
        {"at_end",
         0,
         {},
         lead + "sd_bus_message_at_end emplace_back_container" + eio},
        {"at_end",
         2,
         {"/a/1", "/a/2"},
         lead + "sd_bus_message_at_end emplace_back_container" + eio},
        {"exit",
         3,
         {"/a/1", "/a/2", "/a/1"},
         lead + "sd_bus_message_exit_container emplace_back_container" + eio},
        {"never", 3, {"/a/1", "/a/2", "/a/1"}, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.failAt + " after " + std::to_string(c.good));
        // The cases share one fixture, so the position left by the previous case has to be
        // cleared.
        served = 0;
        // GoogleMock uses the newest matching ON_CALL, so these defaults replace those of the
        // previous case.
        replyPaths(strings, c.good, c.failAt);
        OutputCapture capture;
        const auto paths = getDedicatedPaths("/a", "xyz.Interface");
        // The capture ends before the comparisons, so their failure messages reach the test log
        // instead of the captured text.
        const auto [out, err] = capture.finish();
        EXPECT_EQ(paths, c.paths);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(out, "");
    }
}

TEST_F(MockedBusTest, ARefusedMapperRequestGivesNoPaths)
{
    // The request fails while being created. Forbidding sd_bus_call below shows that nothing is
    // sent after that.
    EXPECT_CALL(mock, sd_bus_message_new_method_call).WillOnce(Return(-ENOMEM));
    EXPECT_CALL(mock, sd_bus_call).Times(0);
    OutputCapture capture;
    const auto paths = getDedicatedPaths("/a", "xyz.Interface");
    const auto [out, err] = capture.finish();
    EXPECT_THAT(paths, IsEmpty());
    EXPECT_EQ(
        err,
        "Error getting managed objects: "
        "sd_bus_message_new_method_call: org.freedesktop.DBus.Error.NoMemory: "
        "Cannot allocate memory\n");
}

// Breaks one sd-bus step per case. Each ends in the same way: one line naming the step and the
// path, and a default value instead of an exception.
TEST_F(MockedBusTest, AVariantThatBreaksWhileReadGivesTheEmptyString)
{
    struct Case
    {
        std::string step;
        char type; // what the variant holds: 's', 'y' or another ('u')
        std::string failing;
    };
    // The step names follow the held type: a failing read is called "string" for 's' and
    // "fundamental" for 'y'. 'u' is neither alternative of PropertyValue, so its variant is
    // skipped, and that skip is what fails.
    const std::vector<Case> cases = {
        {"sd_bus_message_verify_type variant", 's', "verify"},
        {"sd_bus_message_enter_container variant", 's', "enter"},
        {"sd_bus_message_read_basic string", 's', "read"},
        {"sd_bus_message_exit_container variant", 's', "exit"},
        {"sd_bus_message_read_basic fundamental", 'y', "read"},
        {"sd_bus_message_exit_container variant", 'y', "exit"},
        {"sd_bus_message_skip variant", 'u', "skip"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.step + " holding " + c.type);
        ::testing::Mock::VerifyAndClearExpectations(&mock);
        // Answers the question "does the variant hold this type?". With 'y' held, a probe for "s"
        // gets 0 and one for "y" gets 1; with 'u' held, both get 0.
        ON_CALL(mock, sd_bus_message_verify_type(_, 'v', _))
            .WillByDefault([c](sd_bus_message*, char, const char* contents) {
                if (c.failing == "verify")
                {
                    return -EIO;
                }
                return std::string(contents) == std::string(1, c.type) ? 1 : 0;
            });
        ON_CALL(mock, sd_bus_message_enter_container(_, 'v', _))
            .WillByDefault(Return(c.failing == "enter" ? -EIO : 1));
        ON_CALL(mock, sd_bus_message_read_basic(_, _, _))
            .WillByDefault([c](sd_bus_message*, char type, void* p) {
                if (c.failing == "read")
                {
                    return -EIO;
                }
                // The output pointer's real type depends on the type read: a string stores a char
                // pointer, a byte stores one uint8_t. Mixing them up would write the wrong width.
                if (type == 's')
                {
                    *static_cast<const char**>(p) = "text";
                }
                else
                {
                    *static_cast<uint8_t*>(p) = 7;
                }
                return 1;
            });
        ON_CALL(mock, sd_bus_message_exit_container(_))
            .WillByDefault(Return(c.failing == "exit" ? -EIO : 1));
        ON_CALL(mock, sd_bus_message_skip(_, StrEq("v")))
            .WillByDefault(Return(c.failing == "skip" ? -EIO : 1));

        OutputCapture capture;
        const auto value = getProperty("xyz.Service", "/p", "xyz.I", "P");
        const auto [out, err] = capture.finish();
        // A default PropertyValue holds its first alternative, the empty string. In the 'y' case
        // failing at exit the byte 7 was already read, yet it is not returned.
        EXPECT_EQ(value, PropertyValue{});
        EXPECT_EQ(err, "Failed to get property from /p: " + c.step + eio);
    }
}

// Unlike a reply that breaks while being read, a request that cannot be created is neither printed
// nor turned into a default value: the exception reaches the caller.
TEST_F(MockedBusTest, ARefusedPropertyRequestLeavesTheFunction)
{
    EXPECT_CALL(mock, sd_bus_message_new_method_call).WillOnce(Return(-ENOMEM));
    EXPECT_CALL(mock, sd_bus_call).Times(0);
    OutputCapture capture;
    EXPECT_THROW(getProperty("xyz.Service", "/p", "xyz.I", "P"),
                 sdbusplus::exception::SdBusError);
    const auto [out, err] = capture.finish();
    EXPECT_EQ(err, "");
}

// A reply the byte array cannot be read from is one a real bus carries: the
// malformed replies tests send each such reply from mpci-sim.
TEST_F(MockedBusTest, ARefusedExchangeRequestFailsTheSend)
{
    EXPECT_CALL(mock, sd_bus_message_new_method_call).WillOnce(Return(-ENOMEM));
    EXPECT_CALL(mock, sd_bus_call).Times(0);
    // Distinct starting bytes make any write into the response buffer visible; the checks at the
    // end expect them and the capacity of 4 unchanged.
    uint8_t buffer[4] = {1, 2, 3, 4};
    const uint8_t request[] = {0x7e};
    VTQPCIeCmd cmd = commandFor(8, request, 1, buffer, 4);
    OutputCapture capture;
    EXPECT_EQ(VTQ_sendPCIeCmd(&cmd), -1);
    const auto [out, err] = capture.finish();
    EXPECT_EQ(err, "D-Bus method call failed: sd_bus_message_new_method_call: "
                   "org.freedesktop.DBus.Error.NoMemory: Cannot allocate "
                   "memory\n");
    EXPECT_EQ(out, "");
    EXPECT_EQ(cmd.respLen, 4);
    EXPECT_THAT(buffer, ElementsAre(1, 2, 3, 4));
}

// Running out of memory is not treated as a D-Bus failure: VTQ_sendPCIeCmd lets bad_alloc through
// without converting it to -1, while mpci_send_msg turns it into a status code.
TEST_F(MockedBusTest, MemoryRunningOutEndsTheSendAtOnce)
{
    EXPECT_CALL(mock, sd_bus_call).WillRepeatedly([](auto...) -> int {
        throw std::bad_alloc();
    });

    uint8_t buffer[4] = {};
    const uint8_t request[] = {0x7e};
    VTQPCIeCmd cmd = commandFor(8, request, 1, buffer, 4);
    EXPECT_THROW(VTQ_sendPCIeCmd(&cmd), std::bad_alloc);

    ::testing::Mock::VerifyAndClearExpectations(&mock);
    // The earlier expectation has been cleared, so exactly one call is allowed here: a second
    // attempt after bad_alloc would fail the test.
    EXPECT_CALL(mock, sd_bus_call).Times(1).WillOnce([](auto...) -> int {
        throw std::bad_alloc();
    });
    // Carries the buffer's capacity in and the response length out; the failed send leaves 0 in
    // it.
    uint32_t len = 4;
    OutputCapture capture;
    // 6 is MPCI_SEND_FAILED. An exception leaving this function would fail the test as well.
    EXPECT_EQ(mpci_send_msg(8, request, 1, buffer, &len, 3), 6);
    const auto [out, err] = capture.finish();
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
}

} // namespace
} // namespace mpci::test
