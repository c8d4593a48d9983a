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

} // namespace mpci::test
