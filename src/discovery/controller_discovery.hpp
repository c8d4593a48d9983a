// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "dbus/call_context.hpp"

#include <cstdint>

namespace mpci
{

struct WatchState;

/** prepareEidList (mpci.h) on the calls' connection, the library lock
 * held; the table found becomes the watch's comparison base. */
uint8_t findControllers(const CallContext& calls, WatchState& watch,
                        uint16_t vendorId);

} // namespace mpci
