// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "temp_dir.hpp"

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <string>

namespace mpci::test
{

// A dbus-broker of its own, without dbus-broker-launch (which needs
// systemd): this process is the broker's controller. It hands the broker a
// listening socket in a fresh temporary directory and a policy that lets
// anyone connect, own, send and receive anything, as the tests' private
// dbus-daemon does. Stopped, and the directory removed, by the destructor.
// PrivateBus starts one when the tests run on dbus-broker.
class BrokerBus
{
  public:
    // Throws std::runtime_error when the broker cannot be started or
    // refuses the listener.
    BrokerBus();
    ~BrokerBus();
    BrokerBus(const BrokerBus&) = delete;
    BrokerBus& operator=(const BrokerBus&) = delete;

    // "unix:path=<dir>/bus".
    const std::string& address() const;
    pid_t pid() const;

    // The dbus-broker program found when the project was configured, or ""
    // when there was none.
    static const char* program();

  private:
    TempDir dir;
    std::string busAddress;
    pid_t broker = -1;
    sd_bus* controller = nullptr;
};

} // namespace mpci::test
