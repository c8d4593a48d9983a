// SPDX-License-Identifier: Apache-2.0
// The harness itself: output capture and the private bus environment.
#include "bus_environment.hpp"
#include "output_capture.hpp"
#include "private_bus.hpp"

#include <stdlib.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

namespace mpci::test
{
namespace
{

// Checks the harness against real descriptors and real buses: a capture has to take in stdio,
// iostream and raw writes, and a private bus has to be reachable, separate from the shared one and
// gone afterwards. The tests that use the default connection or busAddress() need a registered
// BusEnvironment. The last test plays both caller and callee on one thread to compare
// busErrorText() with what the running bus says.
TEST(OutputCaptureTest, CapturesUnflushedPrintfStreamsAndRawWrites)
{
    // Must stay out of captured.out, although stdio may still hold it when the capture begins.
    std::printf("flushed before ");
    OutputCapture capture;
    std::printf("[%s] No ctrl found!\n", "mpci_register"); // left buffered
    std::cout << "cout ";
    std::cerr << "Failed to get property from /a: x" << std::endl;
    // Bypasses stdio and the streams, so only a redirection of the descriptor itself can catch it.
    ASSERT_EQ(::write(2, "raw\n", 4), 4);
    const CapturedOutput captured = capture.finish();
    EXPECT_EQ(captured.out, "[mpci_register] No ctrl found!\ncout ");
    EXPECT_EQ(captured.err, "Failed to get property from /a: x\nraw\n");
    EXPECT_EQ(capture.finish().out, "") << "a second finish() is empty";
}

TEST(OutputCaptureTest, ConsecutiveCapturesAreIndependent)
{
    {
        OutputCapture first;
        std::printf("one");
        // Destroyed without finish(): the descriptors come back.
    }
    OutputCapture second;
    std::printf("two");
    // Had "one" stayed in stdio's buffer when the first capture ended, it would turn up here as
    // "onetwo".
    EXPECT_EQ(second.finish().out, "two");
}

TEST(BusEnvironmentTest, TheDefaultBusIsThePrivateBus)
{
    EXPECT_STREQ(::getenv("DBUS_STARTER_BUS_TYPE"), "system");
    EXPECT_EQ(::getenv("DBUS_SYSTEM_BUS_ADDRESS"), busAddress());
    EXPECT_EQ(::getenv("DBUS_STARTER_ADDRESS"), nullptr);

    sd_bus* bus = nullptr;
    ASSERT_GE(sd_bus_default(&bus), 0);
    const char* address = nullptr;
    ASSERT_GE(sd_bus_get_address(bus, &address), 0);
    EXPECT_EQ(std::string(address), busAddress());
    sd_bus_error error{}; // SD_BUS_ERROR_NULL is a C compound literal
    sd_bus_message* reply = nullptr;
    // The bus driver itself answers GetId, so success shows a working connection and not just a
    // matching address string.
    EXPECT_GE(
        sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetId", &error, &reply, ""),
        0)
        << (error.message != nullptr ? error.message : "");
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_unref(bus);
}

TEST(PrivateBusTest, EachBusHasItsOwnSocketRemovedAtTheEnd)
{
    // Declared outside the block so the path can still be checked once the bus is destroyed.
    std::filesystem::path socket;
    {
        PrivateBus bus;
        EXPECT_NE(bus.address(), busAddress());
        // Cuts the 10-character prefix: "unix:path=/tmp/x/bus" becomes "/tmp/x/bus", and its
        // parent "/tmp/x" must be gone at the end.
        socket = bus.address().substr(std::string("unix:path=").size());
        EXPECT_TRUE(std::filesystem::exists(socket));
    }
    EXPECT_FALSE(std::filesystem::exists(socket.parent_path()));
}

TEST(PrivateBusTest, RunsTheBusProgramChosenForTheTests)
{
    PrivateBus bus;
    // The kernel's name for the process, at most 15 characters, followed by a newline that getline
    // drops.
    std::ifstream comm("/proc/" + std::to_string(bus.pid()) + "/comm");
    std::string program;
    std::getline(comm, program);
    EXPECT_EQ(program, busProgramName(testBusKind()));
}

// busErrorText says what the running bus says: a call to a name nobody
// owns, and one whose recipient leaves without answering.
TEST(PrivateBusTest, KnowsTheBusTextOfItsOwnErrors)
{
    sd_bus* bus = nullptr;
    ASSERT_GE(sd_bus_default(&bus), 0);
    sd_bus_error error{};
    sd_bus_message* reply = nullptr;
    EXPECT_LT(sd_bus_call_method(bus, "xyz.openbmc_project.Nobody", "/",
                                 "org.freedesktop.DBus.Peer", "Ping", &error,
                                 &reply, ""),
              0);
    EXPECT_STREQ(error.name, "org.freedesktop.DBus.Error.ServiceUnknown");
    EXPECT_EQ(error.message != nullptr ? error.message : "",
              busErrorText(error.name, "xyz.openbmc_project.Nobody"));
    sd_bus_error_free(&error);

    // A second connection takes a name, is called, and closes unanswered.
    sd_bus* callee = nullptr;
    // Opens a connection of its own, where sd_bus_default() would return the one already in `bus`;
    // closing it later leaves the caller connected.
    ASSERT_GE(sd_bus_open_system(&callee), 0);
    ASSERT_GE(sd_bus_request_name(callee, "xyz.openbmc_project.Leaves", 0), 0);
    sd_bus_message* call = nullptr;
    ASSERT_GE(sd_bus_message_new_method_call(
                  bus, &call, "xyz.openbmc_project.Leaves", "/",
                  "org.freedesktop.DBus.Peer", "Ping"),
              0);
    sd_bus_slot* slot = nullptr;
    struct Answer
    {
        bool done = false;
        std::string name;
        std::string message;
    } answer;
    // Asynchronous because both ends run on this thread: a blocking call would leave nobody to
    // process the callee's side.
    ASSERT_GE(sd_bus_call_async(
                  bus, &slot, call,
                  [](sd_bus_message* m, void* data, sd_bus_error*) {
        auto* a = static_cast<Answer*>(data);
        // The error's strings belong to the message, so they are copied before the callback
        // returns.
        const sd_bus_error* e = sd_bus_message_get_error(m);
        a->done = true;
        a->name = e != nullptr && e->name != nullptr ? e->name : "";
        a->message = e != nullptr && e->message != nullptr ? e->message : "";
        return 0;
                  },
                  &answer, 0),
              0);
    sd_bus_message_unref(call);
    // The callee takes the call (a filter sees it before sd-bus would
    // answer it) and goes without answering.
    bool received = false;
    sd_bus_slot* filter = nullptr;
    ASSERT_GE(sd_bus_add_filter(
                  callee, &filter,
                  [](sd_bus_message* m, void* data, sd_bus_error*) {
        // The null interface matches any. Other messages, such as the bus's own signals, return 0
        // and get their normal handling.
        const bool ping = sd_bus_message_is_method_call(m, nullptr, "Ping") > 0;
        *static_cast<bool*>(data) = *static_cast<bool*>(data) || ping;
        // A positive return ends the handling of the message, which keeps sd-bus's built-in Peer
        // support from answering the Ping.
        return ping ? 1 : 0;
                  },
                  &received),
              0);
    // At most 100 rounds of up to 100 ms, so a lost call fails the test after about 10 s. It waits
    // only when processing found nothing to do.
    for (int i = 0; i < 100 && !received; ++i)
    {
        if (sd_bus_process(callee, nullptr) == 0)
        {
            sd_bus_wait(callee, 100000);
        }
    }
    ASSERT_TRUE(received);
    sd_bus_slot_unref(filter);
    // Closing with the call still open makes the bus send the caller a NoReply error in the
    // callee's place.
    sd_bus_close_unref(callee);
    for (int i = 0; i < 100 && !answer.done; ++i)
    {
        if (sd_bus_process(bus, nullptr) == 0)
        {
            sd_bus_wait(bus, 100000);
        }
    }
    // Held until the answer is in: releasing the slot earlier would cancel the call, and the
    // callback would never run.
    sd_bus_slot_unref(slot);
    sd_bus_unref(bus);
    ASSERT_TRUE(answer.done);
    EXPECT_EQ(answer.name, "org.freedesktop.DBus.Error.NoReply");
    EXPECT_EQ(answer.message,
              busErrorText("org.freedesktop.DBus.Error.NoReply"));
}

} // namespace
} // namespace mpci::test
