// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "temp_dir.hpp"

#include <sys/types.h>

#include <string>

namespace mpci::test
{

// A dbus-daemon of its own, listening on a socket in a fresh temporary
// directory; stopped, and the directory removed, by the destructor.
class PrivateBus
{
  public:
    // Throws std::runtime_error, with the daemon's own output, when the
    // daemon does not come up within 10 s.
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // "unix:path=<dir>/bus".
    const std::string& address() const;
    pid_t pid() const;

  private:
    TempDir dir;
    std::string busAddress;
    pid_t daemon = -1;
};

} // namespace mpci::test
