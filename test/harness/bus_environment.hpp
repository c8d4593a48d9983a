// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "private_bus.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace mpci::test
{

// One private bus for a whole test program. SetUp() points the process's
// default sd-bus connection at it (DBUS_STARTER_BUS_TYPE=system and
// DBUS_SYSTEM_BUS_ADDRESS), so sd_bus_default() reaches it in every test.
class BusEnvironment : public ::testing::Environment
{
  public:
    explicit BusEnvironment(BusConfig config = BusConfig::plain) :
        config(config)
    {}
    void SetUp() override;
    void TearDown() override;

    // The running bus's address; throws std::logic_error before SetUp().
    static const std::string& address();

  private:
    BusConfig config;
    std::unique_ptr<PrivateBus> bus;
};

// Same as BusEnvironment::address().
const std::string& busAddress();

} // namespace mpci::test
