// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

namespace mpci
{

// The sd-event loop the host asked the library's connections to use. Every
// function here expects the library's lock to be held.

/** Keeps `event` (a new reference is taken) as the loop for the library's
 * connections, replacing the one kept before. */
void rememberEvent(sd_event* event);

/**
 * Readies `connection` for a send: attaches it to the remembered loop unless
 * it is attached to a loop already (the host's or ours) or no loop was
 * remembered, and notes the loop it is attached to, if any, for
 * wakeForWaiting.
 * @return 0, or sd_bus_attach_event's negative errno.
 */
int prepareDispatch(sd_bus* connection);

/**
 * Has the loop the connection was last attached to run advanceSends()
 * soon, for the failures and attempts that wait for a processing; it may
 * have been detached since, by the connection closing. Does nothing when
 * no loop was ever noted: then mpci_get_timeout reports 0 until
 * mpci_process has run them.
 */
void wakeForWaiting();

} // namespace mpci
