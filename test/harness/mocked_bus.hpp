// SPDX-License-Identifier: Apache-2.0
// Set-up for a mocked sd-bus that the library is driven through.
#pragma once

#include <systemd/sd-bus.h>

#include <sdbusplus/test/sdbus_mock.hpp>

namespace mpci::test
{

// Errors are built by sd-bus itself, so the library sees real ones.
inline void useRealErrors(::testing::NiceMock<sdbusplus::SdBusMock>& mock)
{
    ON_CALL(mock, sd_bus_error_set_errno)
        .WillByDefault([](sd_bus_error* e, int error) {
            return ::sd_bus_error_set_errno(e, error);
        });
    ON_CALL(mock, sd_bus_error_free).WillByDefault([](sd_bus_error* e) {
        ::sd_bus_error_free(e);
    });
    ON_CALL(mock, sd_bus_error_get_errno)
        .WillByDefault([](const sd_bus_error* e) {
            return ::sd_bus_error_get_errno(e);
        });
}

// The one mock of the program, set up by `answer` when first asked for. It
// lives for the whole run (a fuzzer's inputs only change what it answers).
inline ::testing::NiceMock<sdbusplus::SdBusMock>& lastingMock(
    void (*answer)(::testing::NiceMock<sdbusplus::SdBusMock>&))
{
    static auto* m = [answer] {
        auto* created = new ::testing::NiceMock<sdbusplus::SdBusMock>;
        ::testing::Mock::AllowLeak(created);
        answer(*created);
        return created;
    }();
    return *m;
}

} // namespace mpci::test
