// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "dbus/call_context.hpp"

#include <cstdint>

namespace mpci
{

struct WatchState;

/** Who asks for a discovery, which decides what the watch keeps of it. */
enum class DiscoveryFor
{
    // mpci_register: the watch follows its vendor, and its table is the
    // comparison base.
    registration,
    // prepareEidList: its table is the comparison base only when it is of
    // the vendor the watch follows.
    caller,
};

/** prepareEidList (mpci.h) on the calls' connection, the library lock
 * held. */
uint8_t findControllers(const CallContext& calls, WatchState& watch,
                        uint16_t vendorId, DiscoveryFor purpose);

} // namespace mpci
