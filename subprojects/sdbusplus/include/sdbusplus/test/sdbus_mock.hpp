// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sdbusplus/bus.hpp>
#include <sdbusplus/sdbus.hpp>

#include <gmock/gmock.h>

namespace sdbusplus
{

// Lets a test stand in for libsystemd: code that makes its sd-bus calls through SdBusInterface
// reaches these gmock methods, where the test sets results and checks arguments and call counts.
// None forwards to the real library, and a call with no action set returns gmock's default, 0 for
// an int and null for a pointer. get_mocked_new() ties a mock to a bus by plain pointer, so the
// mock must outlive that bus and the messages made from it.
class SdBusMock : public SdBusInterface
{
  public:
    MOCK_METHOD(sd_bus*, sd_bus_ref, (sd_bus*), (override));
    MOCK_METHOD(sd_bus*, sd_bus_unref, (sd_bus*), (override));
    MOCK_METHOD(sd_bus*, sd_bus_flush_close_unref, (sd_bus*), (override));
    MOCK_METHOD(int, sd_bus_get_unique_name, (sd_bus*, const char**),
                (override));
    MOCK_METHOD(int, sd_bus_call,
                (sd_bus*, sd_bus_message*, uint64_t, sd_bus_error*,
                 sd_bus_message**),
                (override));

    // Returning 0 without an action that fills the second argument leaves the caller's message
    // pointer as it was, so a test can go on with a null message.
    MOCK_METHOD(int, sd_bus_message_new_method_call,
                (sd_bus*, sd_bus_message**, const char*, const char*,
                 const char*, const char*),
                (override));
    MOCK_METHOD(sd_bus_message*, sd_bus_message_ref, (sd_bus_message*),
                (override));
    MOCK_METHOD(int, sd_bus_message_append_basic,
                (sd_bus_message*, char, const void*), (override));
    MOCK_METHOD(int, sd_bus_message_append_array,
                (sd_bus_message*, char, const void*, size_t), (override));
    MOCK_METHOD(int, sd_bus_message_open_container,
                (sd_bus_message*, char, const char*), (override));
    MOCK_METHOD(int, sd_bus_message_close_container, (sd_bus_message*),
                (override));
    MOCK_METHOD(int, sd_bus_message_read_basic, (sd_bus_message*, char, void*),
                (override));
    MOCK_METHOD(int, sd_bus_message_read_array,
                (sd_bus_message*, char, const void**, size_t*), (override));
    MOCK_METHOD(int, sd_bus_message_enter_container,
                (sd_bus_message*, char, const char*), (override));
    MOCK_METHOD(int, sd_bus_message_exit_container, (sd_bus_message*),
                (override));
    MOCK_METHOD(int, sd_bus_message_at_end, (sd_bus_message*, int), (override));
    MOCK_METHOD(int, sd_bus_message_verify_type,
                (sd_bus_message*, char, const char*), (override));
    MOCK_METHOD(int, sd_bus_message_skip, (sd_bus_message*, const char*),
                (override));

    // An SdBusError given this mock gets no name or message from an errno unless the test supplies
    // an action that fills the error.
    MOCK_METHOD(int, sd_bus_error_set_errno, (sd_bus_error*, int), (override));
    MOCK_METHOD(void, sd_bus_error_free, (sd_bus_error*), (override));
    MOCK_METHOD(int, sd_bus_error_get_errno, (const sd_bus_error*), (override));
};

// A bus on no connection whose every sd-bus call goes to the mock.
inline bus_t get_mocked_new(SdBusMock* mock)
{
    return bus_t(nullptr, mock);
}

} // namespace sdbusplus
