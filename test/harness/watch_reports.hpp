// SPDX-License-Identifier: Apache-2.0
// What the watch's tests share: the host's loop (a poll loop, or sd-event
// when the program defines MPCI_WATCH_ON_EVENT_LOOP), the callback that
// records each report, the changes it should carry, and the boards.
#pragma once

#include "mpci.h"

#include "async_completions.hpp"
#include "board.hpp"
#include "library.hpp"
#include "output_capture.hpp"

#include <systemd/sd-event.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Compared and printed by gtest.
inline bool operator==(const MpciControllerChange& a,
                       const MpciControllerChange& b)
{
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

inline void PrintTo(const MpciControllerChange& c, std::ostream* os)
{
    static const char* const kinds[] = {"?", "ADDED", "REMOVED", "MOVED"};
    *os << (c.change <= 3 ? kinds[c.change] : "?") << " eid " << int{c.eid}
        << " (was " << int{c.previousEid} << ") at " << int{c.bus} << "."
        << int{c.device} << "." << int{c.function} << " device 0x" << std::hex
        << c.deviceId << std::dec;
}

namespace mpci::test
{

inline constexpr uint16_t vendor = 0x1000;

#ifdef MPCI_WATCH_ON_EVENT_LOOP
inline constexpr bool onEventLoop = true;
#else
inline constexpr bool onEventLoop = false;
#endif

// The host's loop: the library's source on the thread's default sd-event
// loop, or a poll loop on mpci_get_fd / mpci_get_timeout / mpci_process.
inline bool processUntil(
    const std::function<bool()>& done,
    std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    if (!onEventLoop)
    {
        return pollUntil(done, limit);
    }
    sd_event* loop = nullptr;
    sd_event_default(&loop);
    const bool held = runLoopUntil(loop, done, limit);
    sd_event_unref(loop);
    return held;
}

inline void processFor(std::chrono::milliseconds span)
{
    processUntil([] { return false; }, span);
}

inline MpciControllerChange change(
    uint8_t kind, uint8_t eid, uint8_t previousEid, uint8_t bus, uint8_t device,
    uint8_t function, uint16_t deviceId)
{
    MpciControllerChange c{};
    c.change = kind;
    c.eid = eid;
    c.previousEid = previousEid;
    c.bus = bus;
    c.device = device;
    c.function = function;
    c.deviceId = deviceId;
    return c;
}

inline MpciControllerChange added(uint8_t eid, uint8_t bus, uint8_t device,
                                  uint16_t deviceId)
{
    return change(MPCI_CONTROLLER_ADDED, eid, eid, bus, device, 0, deviceId);
}

inline MpciControllerChange removed(uint8_t eid, uint8_t bus, uint8_t device,
                                    uint16_t deviceId)
{
    return change(MPCI_CONTROLLER_REMOVED, eid, eid, bus, device, 0, deviceId);
}

inline MpciControllerChange moved(uint8_t eid, uint8_t from, uint8_t bus,
                                  uint8_t device, uint16_t deviceId)
{
    return change(MPCI_CONTROLLER_MOVED, eid, from, bus, device, 0, deviceId);
}

// One callback as the test saw it.
struct Report
{
    void* context;
    std::vector<MpciControllerChange> changes;
    uint8_t count;
    bool tableIsEidList;
    std::string table; // eidList, as tableHex() shows it, during the call
};

inline std::vector<Report> reports;
// Runs inside each callback, after it was recorded.
inline std::function<void()> onReport;

inline void recordReport(void* context, const MpciControllerChange* changes,
                         uint32_t changeCount, uint8_t count, EidEntry* table)
{
    reports.push_back(
        {context,
         std::vector<MpciControllerChange>(changes, changes + changeCount),
         count, table == eidList, tableHex()});
    if (onReport)
    {
        onReport();
    }
}

// The first records of a table, as tableHex() shows them.
inline std::string recordsOf(const std::vector<std::string>& records)
{
    std::string hex;
    for (const auto& r : records)
    {
        hex += r;
    }
    return hex;
}

// A whole table: `records`, then zeros.
inline std::string tableOf(const std::vector<std::string>& records)
{
    std::string hex = recordsOf(records);
    for (size_t i = records.size(); i < MPCI_EID_TABLE_SIZE; ++i)
    {
        hex += zeroRecordHex;
    }
    return hex;
}

inline json endpointObject(int eid, int bus, int device,
                           unsigned vendorId = vendor)
{
    return {
        {"service", mctpService},
        {"path", endpointPath(eid)},
        {"interfaces",
         {{pciDeviceInterface,
           {{"Bus", byte(bus)},
            {"Device", byte(device)},
            {"Function", byte(0)}}},
          {vendorDefinedInterface, {{"VendorID", text(hexText(vendorId))}}}}}};
}

inline json deviceObject(const std::string& name, unsigned deviceId, int bus,
                         int device)
{
    return {{"service", smbiosService},
            {"path", devicePath(name)},
            {"interfaces",
             {{additionalInfoInterface,
               {{"VendorId", text(hexText(vendor))},
                {"DeviceId", text(hexText(deviceId))},
                {"PcieBusNum", byte(bus)},
                {"PcieDeviceNum", byte(device << 3)}}}}}};
}

// Two controllers: EID 8, an RXC430 at 3.0.0, and EID 9, an RXC320A at
// 5.1.0.
inline Board twoControllers()
{
    Board board;
    board.endpoint(8, vendor, 3, 0, 0)
        .device("card0", vendor, 0x10E2, 3, 0)
        .endpoint(9, vendor, 5, 1, 0)
        .device("card1", vendor, 0x00E6, 5, 1 << 3);
    return board;
}

inline const std::string rxc430At8 = recordHex(8, 0x10E2, vendor);
inline const std::string rxc320At9 = recordHex(9, 0x00E6, vendor);

// The example host reset: the same four endpoints back 400 ms after they
// went, the two of `vendor` at other EIDs.
inline const std::vector<MpciControllerChange> hostResetChanges = {
    moved(9, 8, 23, 0, 0x10E2), moved(12, 9, 101, 2, 0x00E6)};
inline const std::string hostResetRecords =
    recordHex(9, 0x10E2, vendor) + recordHex(12, 0x00E6, vendor);

// Each test starts with no report and, for MPCI_WATCH_ON_EVENT_LOOP, the
// library on the default event loop; it ends unwatched.
class WatchTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        reports.clear();
        onReport = nullptr;
        if (onEventLoop)
        {
            ASSERT_EQ(mpci_attach_event(nullptr), 0);
        }
    }
    void TearDown() override
    {
        EXPECT_EQ(mpci_unwatch(), 0);
        reports.clear();
        onReport = nullptr;
    }

    // Registers for `vendor` with the lines kept out of the test's output.
    static int registerQuietly()
    {
        OutputCapture quiet;
        const int status = mpci_register(
            vendor, 0, [](uint8_t, EidEntry*) { return 0; }, nullptr);
        quiet.finish();
        return status;
    }
};

} // namespace mpci::test
