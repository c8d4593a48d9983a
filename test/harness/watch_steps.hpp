// SPDX-License-Identifier: Apache-2.0
// The watch's scenes that its tests play against mpci-sim's mapper and
// against the real one alike: the example host reset, and steps of
// changes that each make one report. The board is served and registered
// for before; the host's loop and the recorded reports are
// watch_reports.hpp's.
#pragma once

#include "mpci.h"

#include "output_capture.hpp"
#include "sim_control.hpp"
#include "watch_reports.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mpci::test
{

// An example board from examples/, comments and all, as mpci-sim reads it.
inline json exampleBoard(const std::string& sourceRoot, const std::string& name)
{
    std::ifstream file(sourceRoot + "/examples/" + name);
    return json::parse(file, nullptr, true, true);
}

// Plays examples/host_reset.json's timeline under a watch that settles for
// 1000 ms, above the 400 ms its endpoints stay away, and 1500 ms more in
// which nothing else may come of it. Returns what the library printed.
inline CapturedOutput playHostReset()
{
    EXPECT_EQ(mpci_watch(1000, recordReport, nullptr), 0);
    OutputCapture capture;
    Control control;
    control.startTimeline("host_reset");
    processUntil([] { return !reports.empty(); });
    processFor(std::chrono::milliseconds(1500));
    return capture.finish();
}

// The one report of the host reset: both controllers moved, the table the
// library then holds.
inline void expectHostResetReport()
{
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].changes, hostResetChanges);
    EXPECT_EQ(reports[0].count, 2);
    EXPECT_EQ(reports[0].table.substr(0, hostResetRecords.size()),
              hostResetRecords);
    EXPECT_EQ(tableHex(), reports[0].table);
}

// A burst of changes, the report it makes and the table after it.
struct Step
{
    const char* what;
    std::function<void(Control&)> act;
    std::vector<MpciControllerChange> changes;
    std::vector<std::string> table;
};

// Controllers that come and go on twoControllers(): one pulled and
// another plugged in, an inventory record removed, the MCTP daemon away
// and back.
inline std::vector<Step> comeAndGoSteps()
{
    const std::string rxc10e6At20 = recordHex(20, 0x10E6, vendor);
    return {{"one controller pulled and another plugged in, in one burst: "
             "REMOVED before ADDED",
             [](Control& control) {
        control.removeObject(mctpService, endpointPath(8));
        control.addObject(endpointObject(20, 7, 0));
        control.addObject(deviceObject("card2", 0x10E6, 7, 0));
             },
             {removed(8, 3, 0, 0x10E2), added(20, 7, 0, 0x10E6)},
             {rxc320At9, rxc10e6At20}},
            {"an inventory record removed by the SMBIOS service",
             [](Control& control) {
        control.removeObject(smbiosService, devicePath("card1"));
             },
             {removed(9, 5, 1, 0x00E6)},
             {rxc10e6At20}},
        {"the MCTP daemon gone for longer than the settle time",
         [](Control& control) { control.leaveBus(mctpService, 0); },
         {removed(20, 7, 0, 0x10E6)},
         {}},
        {"and back",
         [](Control& control) { control.joinBus(mctpService); },
         {added(20, 7, 0, 0x10E6)},
         {rxc10e6At20}}};
}

// Plays each step under a watch settling for `settleMs`: one complete
// report each, and nothing more within `quiet` after it.
inline void expectOneReportEach(uint32_t settleMs,
                                std::chrono::milliseconds quiet,
                                const std::vector<Step>& steps)
{
    ASSERT_EQ(mpci_watch(settleMs, recordReport, nullptr), 0);
    Control control;
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.what);
        reports.clear();
        OutputCapture capture;
        step.act(control);
        const bool reported = processUntil([] { return !reports.empty(); });
        processFor(quiet);
        const auto [out, err] = capture.finish();
        ASSERT_TRUE(reported);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].changes, step.changes);
        EXPECT_EQ(reports[0].count, step.table.size());
        // Records past the count keep what was there.
        EXPECT_EQ(reports[0].table.substr(0, recordsOf(step.table).size()),
                  recordsOf(step.table));
        EXPECT_THAT(err, ::testing::Not(::testing::HasSubstr("did not list")));
    }
}

// A board of `count` endpoints of the vendor and as many inventory
// devices, the first five at endpoints' PCIe places, with the timeline
// "host_reset": every endpoint removed at once, and added back
// `backAfterMs` later at its place with another EID (its number plus
// `count`). The five controllers' table after it.
struct LargeReset
{
    json fixture;
    std::string table;
};

inline LargeReset largeHostReset(int count, int backAfterMs)
{
    constexpr unsigned models[] = {0x0017, 0x005d, 0x00e6, 0x10e2, 0x10e6};
    Board board;
    Board back;
    for (int i = 0; i < count; ++i)
    {
        board.endpoint(i + 1, vendor, 1 + i / 32, i % 32, 0);
        back.endpoint(i + 1 + count, vendor, 1 + i / 32, i % 32, 0);
        const int bus = i < 5 ? 1 : 0x80 + i / 32;
        board.device("pcie_card" + std::to_string(i + 1), vendor, models[i % 5],
                     bus, (i % 32) << 3);
    }
    json events = json::array();
    for (int i = 0; i < count; ++i)
    {
        events.push_back(
            {{"atMs", 0},
             {"removeObject",
              {{"service", mctpService}, {"path", endpointPath(i + 1)}}}});
    }
    for (const json& object : back.fixture["objects"])
    {
        if (object["service"] == mctpService)
        {
            events.push_back({{"atMs", backAfterMs}, {"addObject", object}});
        }
    }
    board.fixture["timelines"]["host_reset"] = {{"start", "call"},
                                                {"events", events}};
    std::vector<std::string> records;
    records.reserve(5);
    for (int i = 0; i < 5; ++i)
    {
        records.push_back(recordHex(static_cast<uint8_t>(i + 1 + count),
                                    static_cast<uint16_t>(models[i]), vendor));
    }
    return {board.fixture, tableOf(records)};
}

// Plays a large board's host reset under a watch settling for `settleMs`
// (the board served and registered for): the last report, and the table
// after it, hold the whole board; the watch then ends, and the records
// past the small boards' counts are zero again for the tests after it.
inline void expectLargeResetReportedWhole(const LargeReset& reset,
                                          uint32_t settleMs)
{
    ASSERT_EQ(mpci_watch(settleMs, recordReport, nullptr), 0);
    OutputCapture capture;
    Control control;
    control.startTimeline("host_reset");
    const bool whole = processUntil(
        [&] { return !reports.empty() && reports.back().table == reset.table; },
        std::chrono::seconds(120));
    // Nothing else comes of it once the board is whole.
    processFor(std::chrono::milliseconds(20 * settleMs + 500));
    const auto [out, err] = capture.finish();
    EXPECT_TRUE(whole) << (reports.empty() ? "no report"
                                           : reports.back().table);
    if (!reports.empty())
    {
        EXPECT_EQ(reports.back().table, reset.table);
        EXPECT_EQ(reports.back().count, 5);
    }
    EXPECT_EQ(tableHex(), reset.table);
    EXPECT_EQ(err.find("did not list"), std::string::npos);
    mpci_unwatch();
    reports.clear();
    std::memset(eidList, 0, sizeof(eidList));
}

} // namespace mpci::test
