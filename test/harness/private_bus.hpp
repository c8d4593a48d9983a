// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "broker_bus.hpp"
#include "temp_dir.hpp"

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

namespace mpci::test
{

// The two bus programs: dbus-daemon, and dbus-broker, which OpenBMC runs.
enum class BusKind
{
    dbusDaemon,
    dbusBroker,
};

// The bus the tests run on: MPCI_TEST_BUS=dbus-daemon (the default) or
// dbus-broker. Throws std::runtime_error for any other value.
BusKind testBusKind();

// "dbus-daemon" or "dbus-broker".
const char* busProgramName(BusKind kind);

// The text the test bus gives with one of its own error replies, which the
// two programs word differently. `errorName` is one of
// org.freedesktop.DBus.Error.ServiceUnknown (for `name`, the service asked
// for) and org.freedesktop.DBus.Error.NoReply (the recipient left without
// answering); throws std::logic_error for others.
std::string busErrorText(std::string_view errorName,
                         std::string_view name = {});

// dbus-daemon's configuration: private_bus.conf, with dbus-daemon's own
// limits; or mapperx_bus.conf, the same with room for the real mapper's
// many waiting calls (see the file). dbus-broker takes neither.
enum class BusConfig
{
    plain,
    forMapperx,
};

// A bus of its own, listening on a socket in a fresh temporary directory;
// stopped, and the directory removed, by the destructor.
class PrivateBus
{
  public:
    // Throws std::runtime_error, with the daemon's own output, when the
    // daemon does not come up within 10 s.
    explicit PrivateBus(BusKind kind = testBusKind(),
                        BusConfig config = BusConfig::plain);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // "unix:path=<dir>/bus".
    const std::string& address() const;
    // The bus program's process.
    pid_t pid() const;

  private:
    TempDir dir;
    std::string busAddress;
    pid_t daemon = -1;
    std::unique_ptr<BrokerBus> broker;
};

} // namespace mpci::test
