// SPDX-License-Identifier: Apache-2.0
// main() for the integration tests: all tests of the program share one
// private bus, which sd_bus_default() reaches.
#include "bus_environment.hpp"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new mpci::test::BusEnvironment);
    return RUN_ALL_TESTS();
}
