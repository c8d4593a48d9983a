// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <systemd/sd-bus.h>

#include <string>

namespace mpci
{

/**
 * Asks the bus which connection owns `name` now (GetNameOwner), waiting for
 * the answer.
 * @return 0 with `owner` set to the owner's unique name, or emptied when
 *         the name has no owner; a negative errno when the bus could not be
 *         asked.
 */
int askNameOwner(sd_bus* conn, const char* name, std::string& owner);

} // namespace mpci
