// SPDX-License-Identifier: Apache-2.0
// What a D-Bus call gives its caller: a value or a failure, exactly one.
#include "dbus/outcome.hpp"

#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace mpci
{
namespace
{

TEST(Outcome, HoldsTheValueOnly)
{
    // A value that only moves, as a D-Bus message does.
    Outcome<std::unique_ptr<int>> outcome(std::make_unique<int>(7));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome.value(), 7);
    EXPECT_THROW(static_cast<void>(outcome.failure()), std::bad_variant_access);
}

TEST(Outcome, HoldsTheFailureOnly)
{
    const Outcome<std::vector<std::string>> outcome(
        CallFailure{{ENOTCONN, "sd_bus_message_new_method_call"},
                    true,
                    CallFailure::Kind::wrongShape});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.failure().error.get_errno(), ENOTCONN);
    EXPECT_TRUE(outcome.failure().mayStillBeAnswered);
    EXPECT_EQ(outcome.failure().kind, CallFailure::Kind::wrongShape);
    // An empty value is never made up for a failed call.
    EXPECT_THROW(static_cast<void>(outcome.value()), std::bad_variant_access);
}

TEST(Outcome, AFailureOfItsOwnTypeKeepsWhatCameWithIt)
{
    struct Partial
    {
        CallFailure failure;
        std::vector<std::string> readBeforeIt;
    };
    Outcome<std::vector<std::string>, Partial> outcome(
        Partial{CallFailure{{ENXIO, "sd_bus_message_read"}}, {"/a", "/b"}});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.failure().failure.kind, CallFailure::Kind::failedCall);
    EXPECT_EQ(outcome.failure().readBeforeIt,
              (std::vector<std::string>{"/a", "/b"}));
}

} // namespace
} // namespace mpci
