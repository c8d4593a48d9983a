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
#include <iostream>

#include <gtest/gtest.h>

namespace mpci::test
{
namespace
{

TEST(OutputCaptureTest, CapturesUnflushedPrintfStreamsAndRawWrites)
{
    std::printf("flushed before ");
    OutputCapture capture;
    std::printf("[%s] No ctrl found!\n", "mpci_register"); // left buffered
    std::cout << "cout ";
    std::cerr << "Failed to get property from /a: x" << std::endl;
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
    std::filesystem::path socket;
    {
        PrivateBus bus;
        EXPECT_NE(bus.address(), busAddress());
        socket = bus.address().substr(std::string("unix:path=").size());
        EXPECT_TRUE(std::filesystem::exists(socket));
    }
    EXPECT_FALSE(std::filesystem::exists(socket.parent_path()));
}

} // namespace
} // namespace mpci::test
