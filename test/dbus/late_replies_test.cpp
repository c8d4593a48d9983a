// SPDX-License-Identifier: Apache-2.0
// The calls the library gave up on, whose late replies it drops: which
// reply is taken for one of them, and what the fixed table forgets.
#include "dbus/call_context.hpp"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <memory>

#include <gtest/gtest.h>

namespace mpci
{
namespace
{

// Connections are only compared, never used: any distinct addresses do.
char connections[3];
sd_bus* const first = reinterpret_cast<sd_bus*>(&connections[0]);
sd_bus* const second = reinterpret_cast<sd_bus*>(&connections[1]);
sd_bus* const third = reinterpret_cast<sd_bus*>(&connections[2]);

// The table is large: the library keeps one for the process.
std::unique_ptr<AbandonedCalls> table()
{
    return std::make_unique<AbandonedCalls>();
}

TEST(AbandonedCalls, ReplyIsTakenOnceForItsConnectionAndCookie)
{
    auto calls = table();
    EXPECT_TRUE(calls->empty());
    calls->add(first, 7);
    calls->add(second, 7);
    EXPECT_FALSE(calls->empty());

    EXPECT_FALSE(calls->forget(first, 8));
    EXPECT_FALSE(calls->forget(third, 7));
    EXPECT_TRUE(calls->forget(first, 7));
    EXPECT_FALSE(calls->forget(first, 7)); // already dropped
    EXPECT_FALSE(calls->empty());
    EXPECT_TRUE(calls->forget(second, 7));
    EXPECT_TRUE(calls->empty());
}

TEST(AbandonedCalls, ForgettingFromTheMiddleKeepsTheOthers)
{
    auto calls = table();
    for (uint64_t cookie = 1; cookie <= 5; ++cookie)
    {
        calls->add(first, cookie);
    }
    EXPECT_TRUE(calls->forget(first, 3));
    for (const uint64_t cookie : {1, 2, 4, 5})
    {
        EXPECT_TRUE(calls->forget(first, cookie)) << cookie;
    }
    EXPECT_TRUE(calls->empty());
}

TEST(AbandonedCalls, ALetGoConnectionIsForgottenWhole)
{
    auto calls = table();
    calls->add(first, 1);
    calls->add(second, 1);
    calls->add(first, 2);
    calls->add(second, 2);
    calls->add(first, 3);

    calls->forgetConnection(first);
    // A later connection at the same address is not taken for it.
    for (const uint64_t cookie : {1, 2, 3})
    {
        EXPECT_FALSE(calls->forget(first, cookie)) << cookie;
    }
    EXPECT_TRUE(calls->forget(second, 1));
    EXPECT_TRUE(calls->forget(second, 2));
    EXPECT_TRUE(calls->empty());

    calls->forgetConnection(third); // none of its calls: nothing changes
    EXPECT_TRUE(calls->empty());
}

TEST(AbandonedCalls, AFullTableMakesRoomWithTheOldest)
{
    auto calls = table();
    // More than the table holds: 256 entries.
    constexpr uint64_t added = 301;
    for (uint64_t cookie = 1; cookie <= added; ++cookie)
    {
        calls->add(first, cookie);
    }
    for (uint64_t cookie = 1; cookie <= added - 256; ++cookie)
    {
        EXPECT_FALSE(calls->forget(first, cookie)) << cookie;
    }
    for (uint64_t cookie = added - 256 + 1; cookie <= added; ++cookie)
    {
        EXPECT_TRUE(calls->forget(first, cookie)) << cookie;
    }
    EXPECT_TRUE(calls->empty());
}

TEST(AbandonedCalls, ATakenReplyMakesRoomBeforeTheOldestGoes)
{
    auto calls = table();
    for (uint64_t cookie = 1; cookie <= 256; ++cookie)
    {
        calls->add(first, cookie);
    }
    EXPECT_TRUE(calls->forget(first, 100));
    calls->add(second, 1);
    // Room was free: the oldest stays.
    EXPECT_TRUE(calls->forget(first, 1));
    EXPECT_TRUE(calls->forget(second, 1));
}

} // namespace
} // namespace mpci
