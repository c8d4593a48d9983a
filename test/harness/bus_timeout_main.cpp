// SPDX-License-Identifier: Apache-2.0
// main() for the integration tests that need a shorter sd-bus call timeout
// than its default: one private bus, as bus_main.cpp, and the program's own
// busCallTimeout.
#include "bus_call_timeout.hpp"
#include "bus_environment.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::setenv("SYSTEMD_BUS_TIMEOUT", mpci::test::busCallTimeout, 1);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new mpci::test::BusEnvironment);
    return RUN_ALL_TESTS();
}
