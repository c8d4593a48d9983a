// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>

namespace mpci::tool
{

// --bus: makes the library's default connection reach `address` instead of
// the system bus; nothing when it is not given. Must run before the
// library's first sd-bus call, since sd-bus reads the environment when a
// thread first asks for its default bus. Throws ArgumentError for "".
void useBus(const std::optional<std::string>& address);

} // namespace mpci::tool
