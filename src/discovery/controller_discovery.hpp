// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "dbus/call_context.hpp"

#include <cstdint>

namespace mpci
{

/** prepareEidList (mpci.h) on the calls' connection, the library lock
 * held. */
uint8_t findControllers(const CallContext& calls, uint16_t vendorId);

} // namespace mpci
