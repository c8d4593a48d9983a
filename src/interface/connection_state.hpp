// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "dbus/call_context.hpp"

namespace mpci
{

/**
 * Everything the library keeps about the connection in `bus`, in one
 * object, made with the library and torn down whole when it unloads.
 * The rooms below get the parts they need from here as parameters
 * (libraryCalls()); they never reach up for them. Every function here
 * expects the library's lock to be held.
 */
struct ConnectionState
{
    // Calls given up on whose replies are dropped when they come.
    AbandonedCalls abandoned;
};

/** The one ConnectionState. */
ConnectionState& connectionState();

/** What a blocking call on the library's connection is handed. */
CallContext libraryCalls();

/** Forgets what the library kept about `conn`, which it lets go of. */
void forgetConnectionState(sd_bus* conn);

} // namespace mpci
