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

/** The match rule for the bus's own NameOwnerChanged of `name`. */
std::string ownerChangeRule(const char* name);

/**
 * Reads a NameOwnerChanged (sss) of `name` sent by the bus itself: no
 * client can own org.freedesktop.DBus, so no client can fake it.
 * @return true with `owner` set to the new owner's unique name, or emptied
 *         when the name has none now; false, `owner` untouched, for any
 *         other message.
 */
bool readOwnerChange(sd_bus_message* m, const char* name, std::string& owner);

} // namespace mpci
