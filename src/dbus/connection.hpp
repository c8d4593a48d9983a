// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "call_failure.hpp"

#include <systemd/sd-bus.h>

#include <sdbusplus/bus.hpp>
#include <sdbusplus/message.hpp>

#include <array>
#include <memory>

namespace mpci
{

/** Where the host keeps the connection the library works on (`bus`), which
 * the host may replace on its own: what is handed this reads it at each
 * use. */
using BusHolder = std::unique_ptr<sdbusplus::bus_t>;

/**
 * What a call on no connection fails with, worded as sd-bus words it (the
 * first step that needs a connection), so that each caller takes the
 * failure path and prints the line it has for an unreachable bus.
 */
CallFailure notConnected();

/**
 * The sd-bus connection of a bus object, as last found. The binding keeps
 * its pointer to itself and finding it takes a message, too dear for every
 * turn of a host's poll loop; so the finding is kept while the holder holds
 * the same object with the same unique name, which no other connection on
 * a bus ever has (the object's address alone proves nothing, the host may
 * replace it). Fixed-size, so that it has nothing to destroy.
 */
struct ConnectionLookup
{
    const sdbusplus::bus_t* object = nullptr;
    // A unique name, NUL-terminated; a longer one is never kept.
    std::array<char, 256> uniqueName{};
    sd_bus* conn = nullptr;
};

/**
 * The sd-bus connection `bus` holds, for the calls that work on sd-bus
 * directly, as kept in `lookup` or found anew (and kept there).
 * @return 0 with *conn set; -ENOTCONN while `bus` holds none (and for a
 *         mocked connection); sd-bus's own error when the connection can
 *         no longer be used from here (-ECHILD after fork).
 */
int findConnection(sdbusplus::bus_t* bus, ConnectionLookup& lookup,
                   sd_bus** conn);

/** The sd-bus connection a message was made on; null for a mocked one. */
sd_bus* connectionOf(sdbusplus::message_t& message);

} // namespace mpci
