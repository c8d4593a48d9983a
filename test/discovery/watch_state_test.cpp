// SPDX-License-Identifier: Apache-2.0
// The watch's bookkeeping of a burst: the objects the services announced,
// which a re-discovery's mapper answers must show, and when the burst is
// due to be discovered again.
#include "discovery/controller_watch.hpp"
#include "discovery/watch_state.hpp"

#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mpci
{
namespace
{

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Kind = ObservedChange::Kind;

// These two index the per-subtree arrays of Announced and WatchState. They have to agree with the
// slots that note() picks for the WatchedSubtree of a change.
constexpr size_t endpoints = 0;
constexpr size_t inventory = 1;

// The defaults make a change that note() records: an object of the endpoint subtree with a listed
// interface. With listedInterface false the same change leaves both sets as they were.
ObservedChange added(const std::string& path,
                     WatchedSubtree subtree = WatchedSubtree::endpoints,
                     bool listedInterface = true)
{
    return {Kind::objectAdded, subtree, path, listedInterface, false};
}

// The counterpart of added(): noting it puts the path in the removed set and takes it out of the
// added one.
ObservedChange removed(const std::string& path,
                       WatchedSubtree subtree = WatchedSubtree::endpoints,
                       bool listedInterface = true)
{
    return {Kind::objectRemoved, subtree, path, listedInterface, false};
}

// Carries no path and no listed interface, yet note() must act on it, so the filter on interfaces
// can't apply to this kind. With onBus true the subtree's objects are forgotten and the wait for
// the mapper starts; with false they are forgotten and the wait ends.
ObservedChange owner(WatchedSubtree subtree, bool onBus)
{
    return {Kind::ownerChanged, subtree, {}, false, onBus};
}

// Cases fill this by position, so the order of the fields matters: a new field belongs at the end,
// with a default, or the existing cases shift.
struct NoteCase
{
    const char* name;
    // Noted one after the other; several cases differ only in this order.
    std::vector<ObservedChange> changes;
    // The defaults let a case stop early: one that gives just its name and changes expects that
    // nothing was noted.
    std::set<std::string> addedEndpoints = {};
    std::set<std::string> removedEndpoints = {};
    std::set<std::string> addedInventory = {};
    std::set<std::string> removedInventory = {};
    // Follows the last owner change of the subtree, not the objects noted after it.
    bool awaitingEndpoints = false;
    bool awaitingInventory = false;
};

void PrintTo(const NoteCase& c, std::ostream* os)
{
    *os << c.name;
}

class AnnouncedNote : public ::testing::TestWithParam<NoteCase>
{};

// Feeds the changes to one fresh Announced and then checks both subtrees in each case, so a change
// that spills into the other subtree fails too. In ServiceBackOnTheBusForgetsItsObjects the
// endpoint paths go, while "/i/a" stays in the inventory.
TEST_P(AnnouncedNote, KeepsTheLastWordOnEachObject)
{
    const auto& c = GetParam();
    Announced announced;
    for (const auto& change : c.changes)
    {
        announced.note(change);
    }
    // Checking added and removed together shows that a path ends up in one of them: "/e/8" added
    // and then removed must be in the second and gone from the first.
    EXPECT_EQ(announced.added[endpoints], c.addedEndpoints);
    EXPECT_EQ(announced.removed[endpoints], c.removedEndpoints);
    EXPECT_EQ(announced.added[inventory], c.addedInventory);
    EXPECT_EQ(announced.removed[inventory], c.removedInventory);
    EXPECT_EQ(announced.awaitingMapper[endpoints], c.awaitingEndpoints);
    EXPECT_EQ(announced.awaitingMapper[inventory], c.awaitingInventory);
}

// Short names for the case tables. They are values for a change, unlike the array indices above.
const auto inv = WatchedSubtree::inventory;
const auto ep = WatchedSubtree::endpoints;

INSTANTIATE_TEST_SUITE_P(
    Cases, AnnouncedNote,
    ::testing::Values(
        NoteCase{"AddedAndRemovedPerSubtree",
                 {added("/e/8"), removed("/e/9"), added("/i/a", inv),
                  removed("/i/b", inv)},
                 {"/e/8"},
                 {"/e/9"},
                 {"/i/a"},
                 {"/i/b"}},
        NoteCase{"RemovedAfterAddedIsRemoved",
                 {added("/e/8"), removed("/e/8")},
                 {},
                 {"/e/8"}},
        NoteCase{"AddedAfterRemovedIsAdded",
                 {removed("/e/8"), added("/e/8")},
                 {"/e/8"},
                 {}},
        NoteCase{"SamePathInTheOtherSubtreeIsAnotherObject",
                 {added("/x"), removed("/x", inv)},
                 {"/x"},
                 {},
                 {},
                 {"/x"}},
        // Objects that came or went with other interfaces are not what the
        // mapper is asked for.
        NoteCase{"OtherInterfacesAreNotNoted",
                 {added("/e/8", ep, false), removed("/i/a", inv, false)}},
        NoteCase{"OtherChangesAreNotNoted",
                 {{Kind::other, ep, "/e/8", true, false},
                  {Kind::introspected, inv, "/i/a", true, false}}},
        NoteCase{"ServiceBackOnTheBusForgetsItsObjects",
                 {added("/e/8"), removed("/e/9"), added("/i/a", inv),
                  owner(ep, true)},
                 {},
                 {},
                 {"/i/a"},
                 {},
                 true,
                 false},
        NoteCase{"ServiceGoneForgetsItsObjectsAndWaitsForNothing",
                 {owner(inv, true), added("/i/a", inv), owner(inv, false)},
                 {},
                 {},
                 {},
                 {},
                 false,
                 false},
        NoteCase{"ObjectsAfterTheServiceCameBackAreNoted",
                 {owner(ep, true), added("/e/8")},
                 {"/e/8"},
                 {},
                 {},
                 {},
                 true,
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers each way two bursts can meet: "/e/8" goes from added to removed, "/e/9" from removed to
// added, "/e/10" is new, and the inventory service came back in the later burst.
TEST(AnnouncedMerge, TheLaterBurstHasTheLastWord)
{
    Announced earlier;
    earlier.note(added("/e/8"));
    earlier.note(removed("/e/9"));
    earlier.note(added("/i/a", inv));
    Announced later;
    later.note(removed("/e/8"));
    later.note(added("/e/9"));
    later.note(added("/e/10"));
    // Has to come before the removal of "/i/b": an owner change forgets what its subtree announced
    // earlier, so the other order would leave nothing to check there.
    later.note(owner(inv, true));
    later.note(removed("/i/b", inv));

    earlier.merge(later);
    // The set sorts its paths as text, so "/e/10" comes before "/e/9".
    EXPECT_THAT(earlier.added[endpoints], ElementsAre("/e/10", "/e/9"));
    EXPECT_THAT(earlier.removed[endpoints], ElementsAre("/e/8"));
    EXPECT_FALSE(earlier.awaitingMapper[endpoints]);
    EXPECT_TRUE(earlier.awaitingMapper[inventory]);
    // The merge drops what the earlier burst had for this service, but keeps what the later burst
    // noted after the service came back.
    EXPECT_THAT(earlier.removed[inventory], ElementsAre("/i/b"));
}

// A service that came back in the later burst is listed by its name from
// then on: what it announced in the earlier burst no longer counts, as
// note() forgets it within one burst.
TEST(AnnouncedMerge, AServiceBackInTheLaterBurstForgetsTheEarlierObjects)
{
    Announced earlier;
    earlier.note(added("/i/a", inv));
    earlier.note(removed("/i/b", inv));
    Announced later;
    later.note(owner(inv, true));

    // Copied before the merge changes the earlier burst. It takes the same owner change through
    // note(), as if all had happened in one burst, and serves as the expected result.
    Announced within = earlier;
    within.note(owner(inv, true));
    earlier.merge(later);
    EXPECT_EQ(earlier.added[inventory], within.added[inventory]);
    EXPECT_EQ(earlier.removed[inventory], within.removed[inventory]);
    EXPECT_TRUE(earlier.awaitingMapper[inventory]);
}

// The later burst has no owner change, so its own flag is false. The merge must not copy that over
// the earlier true, or the re-discovery would no longer wait for the mapper.
TEST(AnnouncedMerge, AWaitForTheMapperIsKept)
{
    Announced earlier;
    earlier.note(owner(ep, true));
    Announced later;
    later.note(added("/e/8"));
    earlier.merge(later);
    EXPECT_TRUE(earlier.awaitingMapper[endpoints]);
    EXPECT_THAT(earlier.added[endpoints], ElementsAre("/e/8"));
    EXPECT_THAT(earlier.removed[endpoints], IsEmpty());
}

// When a burst is due: a settle time after its last change, at the latest
// 10 settle times after its first; only at that bound while the mapper has
// yet to read a service that came back, and that re-discoveries read
// through the mapper.
struct DeadlineCase
{
    const char* name;
    bool active;
    // Zero stands for no burst: NoBurst has zero here and expects no deadline.
    uint64_t first;
    uint64_t last;
    bool awaitingMapper;
    // UINT64_MAX means that nothing is due.
    uint64_t expected;
    // False for a service whose objects are read without the mapper; a pending wait then doesn't
    // delay the deadline.
    bool perProperty = true;
};

void PrintTo(const DeadlineCase& c, std::ostream* os)
{
    *os << c.name;
}

class WatchDeadline : public ::testing::TestWithParam<DeadlineCase>
{};

TEST_P(WatchDeadline, FollowsTheBurst)
{
    const auto& c = GetParam();
    WatchState watch;
    watch.active = c.active;
    // Microseconds, as are the burst's times. A settle time of 1000 puts the bound 10000 after the
    // first change.
    watch.settleUs = 1000;
    watch.burst.first = c.first;
    watch.burst.last = c.last;
    // The wait and the way of reading are set for the same subtree, because the deadline depends
    // on the two together.
    watch.burst.announced.awaitingMapper[inventory] = c.awaitingMapper;
    watch.perProperty[inventory] = c.perProperty;
    EXPECT_EQ(watchDeadline(watch), c.expected);
}

// With the first change at 5000 the bound is 15000. A last change at 7500 gives 8500; one at 14500
// would give 15500, so the bound applies. Waiting for the mapper turns 6000 into 15000, unless
// perProperty is false.
INSTANTIATE_TEST_SUITE_P(
    Cases, WatchDeadline,
    ::testing::Values(
        DeadlineCase{"NoBurst", true, 0, 0, false, UINT64_MAX},
        DeadlineCase{"NotWatching", false, 5000, 5000, false, UINT64_MAX},
        DeadlineCase{"SettleTimeAfterTheLastChange", true, 5000, 7500, false,
                     8500},
        DeadlineCase{"BoundAfterTheFirstChange", true, 5000, 14500, false,
                     15000},
        DeadlineCase{"WaitingForTheMapperTakesTheBound", true, 5000, 5000, true,
                     15000},
        DeadlineCase{"AServiceReadAtOnceWaitsForNoMapper", true, 5000, 5000,
                     true, 6000, false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace mpci
