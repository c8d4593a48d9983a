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
 * Attaches `connection` to the remembered loop unless it is attached to a
 * loop already (the host's or ours) or no loop was remembered.
 * @return 0, or sd_bus_attach_event's negative errno.
 */
int attachRemembered(sd_bus* connection);

/**
 * Has the loop `connection` is attached to run completeWaiting() soon, for
 * failures that happened outside any processing. Does nothing for a
 * connection without a loop: then mpci_get_timeout reports 0 until
 * mpci_process has run them.
 */
void wakeForWaiting(sd_bus* connection);

} // namespace mpci
