// SPDX-License-Identifier: Apache-2.0
// The comparison of two tables that the watch reports: which controllers
// were removed, moved to another EID or added.
#include "mpci.h"

#include "discovery/table_changes.hpp"

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mpci
{
namespace
{

using ::testing::ElementsAreArray;

// A change as "+8 1:2.3 10e2" (added), "-8 ..." (removed) or "9>8 ..."
// (moved from EID 9 to 8), for messages that show the whole list.
std::string textOf(const MpciControllerChange& c)
{
    // Written with snprintf: g++ 12 at -O3 warns (-Wrestrict) about the
    // temporaries a "+" + std::to_string(...) concatenation makes.
    char text[80];
    // Counts the characters written so far, which is where the next snprintf goes on. Even if each
    // number took the ten digits of a 32-bit unsigned, the longest text has 74 characters and its
    // terminator, so sizeof(text) - at can't wrap below zero. A longer format needs a larger
    // buffer, since snprintf returns the untruncated length.
    int at = 0;
    switch (c.change)
    {
        case MPCI_CONTROLLER_ADDED:
            // The casts give %u the unsigned int it reads from the variadic arguments, and the
            // braces refuse a narrowing conversion at compile time.
            at = std::snprintf(text, sizeof(text), "+%u", unsigned{c.eid});
            break;
        case MPCI_CONTROLLER_REMOVED:
            at = std::snprintf(text, sizeof(text), "-%u", unsigned{c.eid});
            break;
        case MPCI_CONTROLLER_MOVED:
            // The previous EID comes first: a controller that went from EID 8 to 12 starts with
            // "8>12".
            at = std::snprintf(text, sizeof(text), "%u>%u",
                               unsigned{c.previousEid}, unsigned{c.eid});
            break;
        default:
            // A kind outside the three still gives a readable text, which equals no expected one,
            // so the case fails and shows the number.
            at = std::snprintf(text, sizeof(text), "?%u", unsigned{c.change});
    }
    // Added and removed carry their own EID as the previous one.
    if (c.change != MPCI_CONTROLLER_MOVED && c.previousEid != c.eid)
    {
        // Expected texts leave this part out, so each added or removed entry in them also asserts
        // that previousEid equals eid. A mismatch would show as "+8(previous 3) 1:0.0 10e2".
        at += std::snprintf(text + at, sizeof(text) - at, "(previous %u)",
                            unsigned{c.previousEid});
    }
    // Location numbers are decimal, the device ID is hexadecimal without prefix or padding: 0x17
    // on bus 2 ends the text as " 2:0.0 17".
    std::snprintf(text + at, sizeof(text) - at, " %u:%u.%u %x", unsigned{c.bus},
                  unsigned{c.device}, unsigned{c.function},
                  unsigned{c.deviceId});
    return text;
}

// Runs compareTables and turns each change into its text, keeping the order, so that the cases can
// check the order as well as the content.
std::vector<std::string> compare(const std::vector<ControllerRecord>& previous,
                                 const std::vector<ControllerRecord>& next)
{
    std::vector<std::string> texts;
    for (const auto& c : compareTables(previous, next))
    {
        texts.push_back(textOf(c));
    }
    return texts;
}

struct ChangeCase
{
    // Also becomes the suffix of the test's name, so it must be unique in the suite and hold only
    // characters GoogleTest accepts there, such as letters and digits.
    const char* name;
    std::vector<ControllerRecord> previous;
    // A record pairs with a previous one by location and device ID, not by EID. With EIDs 8 and 9
    // both at 1:0.0 before and only 9 after, the first previous record takes the pair: 8 is
    // reported as moved to 9, and the old 9 as removed.
    std::vector<ControllerRecord> next;
    // Empty where the tables hold the same controllers, in whatever order.
    std::vector<std::string> expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ChangeCase. Without it a failure would print the struct as raw bytes.
void PrintTo(const ChangeCase& c, std::ostream* os)
{
    *os << c.name;
}

class TableChanges : public ::testing::TestWithParam<ChangeCase>
{};

TEST_P(TableChanges, ReportWhatChanged)
{
    const auto& c = GetParam();
    // ElementsAreArray checks count and order. In OrderOfTheKinds, buses 1 and 3 are missing from
    // the new table and come first as removed, buses 4 and 2 are in both with new EIDs and follow
    // in the new table's order, and buses 7 and 5 come last as added.
    EXPECT_THAT(compare(c.previous, c.next), ElementsAreArray(c.expected));
}

// Records are {eid, deviceId, bus, device, function}.
INSTANTIATE_TEST_SUITE_P(
    Cases, TableChanges,
    ::testing::Values(
        ChangeCase{"SameTables",
                   {{8, 0x10e2, 1, 0, 0}, {9, 0x17, 2, 0, 0}},
                   {{8, 0x10e2, 1, 0, 0}, {9, 0x17, 2, 0, 0}},
                   {}},
        ChangeCase{"BothEmpty", {}, {}, {}},
        ChangeCase{"SameControllersInAnotherOrder",
                   {{8, 0x10e2, 1, 0, 0}, {9, 0x17, 2, 0, 0}},
                   {{9, 0x17, 2, 0, 0}, {8, 0x10e2, 1, 0, 0}},
                   {}},
        ChangeCase{"AllNew",
                   {},
                   {{9, 0x17, 2, 0, 0}, {8, 0x10e2, 1, 0, 0}},
                   {"+9 2:0.0 17", "+8 1:0.0 10e2"}},
        ChangeCase{"AllGone",
                   {{9, 0x17, 2, 0, 0}, {8, 0x10e2, 1, 0, 0}},
                   {},
                   {"-9 2:0.0 17", "-8 1:0.0 10e2"}},
        ChangeCase{"AnotherEidAtTheSameLocation",
                   {{8, 0x10e2, 1, 0, 0}},
                   {{12, 0x10e2, 1, 0, 0}},
                   {"8>12 1:0.0 10e2"}},
        ChangeCase{"AnotherModelAtTheSameLocationAndEid",
                   {{8, 0x10e2, 1, 0, 0}},
                   {{8, 0x10e6, 1, 0, 0}},
                   {"-8 1:0.0 10e2", "+8 1:0.0 10e6"}},
        ChangeCase{"SameEidAtAnotherLocation",
                   {{8, 0x10e2, 1, 0, 0}},
                   {{8, 0x10e2, 3, 0, 0}},
                   {"-8 1:0.0 10e2", "+8 3:0.0 10e2"}},
        ChangeCase{"MultiFunctionDeviceLosesFunction0",
                   {{8, 0x10e2, 1, 0, 0}, {9, 0x10e2, 1, 0, 1}},
                   {{9, 0x10e2, 1, 0, 1}},
                   {"-8 1:0.0 10e2"}},
        ChangeCase{"MultiFunctionDeviceGainsFunction1",
                   {{8, 0x10e2, 1, 0, 0}},
                   {{8, 0x10e2, 1, 0, 0}, {9, 0x10e2, 1, 0, 1}},
                   {"+9 1:0.1 10e2"}},
        ChangeCase{"FunctionsSwapEids",
                   {{8, 0x10e2, 1, 0, 0}, {9, 0x10e2, 1, 0, 1}},
                   {{9, 0x10e2, 1, 0, 0}, {8, 0x10e2, 1, 0, 1}},
                   {"8>9 1:0.0 10e2", "9>8 1:0.1 10e2"}},
        // Two records alike pair up in table order.
        ChangeCase{"DuplicateLocationLosesOne",
                   {{8, 0x10e2, 1, 0, 0}, {8, 0x10e2, 1, 0, 0}},
                   {{8, 0x10e2, 1, 0, 0}},
                   {"-8 1:0.0 10e2"}},
        ChangeCase{"DuplicateLocationGainsOne",
                   {{8, 0x10e2, 1, 0, 0}},
                   {{8, 0x10e2, 1, 0, 0}, {8, 0x10e2, 1, 0, 0}},
                   {"+8 1:0.0 10e2"}},
        ChangeCase{"DuplicateLocationsPairInTableOrder",
                   {{8, 0x10e2, 1, 0, 0}, {9, 0x10e2, 1, 0, 0}},
                   {{9, 0x10e2, 1, 0, 0}},
                   {"-9 1:0.0 10e2", "8>9 1:0.0 10e2"}},
        ChangeCase{"SameLocationTwoModelsOneGoes",
                   {{8, 0x10e2, 1, 0, 0}, {8, 0x17, 1, 0, 0}},
                   {{8, 0x17, 1, 0, 0}},
                   {"-8 1:0.0 10e2"}},
        // Removed first in the previous order, then moved, then added, both
        // in the new order.
        ChangeCase{"OrderOfTheKinds",
                   {{1, 0x17, 1, 0, 0},
                    {2, 0x17, 2, 0, 0},
                    {3, 0x17, 3, 0, 0},
                    {4, 0x17, 4, 0, 0}},
                   {{6, 0x17, 7, 0, 0},
                    {7, 0x17, 4, 0, 0},
                    {5, 0x17, 5, 0, 0},
                    {8, 0x17, 2, 0, 0}},
                   {"-1 1:0.0 17", "-3 3:0.0 17", "4>7 4:0.0 17",
                    "2>8 2:0.0 17", "+6 7:0.0 17", "+5 5:0.0 17"}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace mpci
