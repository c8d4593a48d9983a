// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "call_failure.hpp"

#include <systemd/sd-bus.h>

#include <sdbusplus/bus.hpp>
#include <sdbusplus/message.hpp>

namespace mpci
{

/** The connection that `bus` owns, for the length of one call; null while
 * no registration has made one. */
sdbusplus::bus_t* connectedBus();

/**
 * What a call on no connection fails with, worded as sd-bus words it (the
 * first step that needs a connection), so that each caller takes the
 * failure path and prints the line it has for an unreachable bus.
 */
CallFailure notConnected();

/**
 * The sd-bus connection `bus` holds, for the calls that work on sd-bus
 * directly.
 * @return 0 with *conn set; -ENOTCONN while no registration has opened one
 *         (and for a mocked connection); sd-bus's own error when the
 *         connection can no longer be used from here (-ECHILD after fork).
 */
int libraryConnection(sd_bus** conn);

/** The same, null for every failure. */
sd_bus* libraryConnection();

/** The sd-bus connection a message was made on; null for a mocked one. */
sd_bus* connectionOf(sdbusplus::message_t& message);

} // namespace mpci
