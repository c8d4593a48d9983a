// SPDX-License-Identifier: Apache-2.0
// main() for the tests beside mapperx, the real object mapper: one private
// bus, as bus_main.cpp, with room for mapperx's waiting calls
// (mapperx_bus.conf). Without mapperx the program exits 77, which meson
// reports as skipped.
#include "bus_environment.hpp"
#include "real_mapper.hpp"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!mpci::test::mapperxBuilt())
    {
        return 77;
    }
    ::testing::AddGlobalTestEnvironment(
        new mpci::test::BusEnvironment(mpci::test::BusConfig::forMapperx));
    return RUN_ALL_TESTS();
}
