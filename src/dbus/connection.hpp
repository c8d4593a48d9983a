// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <systemd/sd-bus.h>

#include <sdbusplus/bus.hpp>

namespace mpci
{

/**
 * The connection that `bus` owns, for the length of one call.
 * @throws sdbusplus::exception::SdBusError (ENOTCONN, naming the first step
 *         that needs a connection) while no registration has made one, so
 *         that each caller takes the failure path it has for an unreachable
 *         bus.
 */
sdbusplus::bus_t& connection();

/** The sd-bus connection `bus` holds; null while no registration has opened
 * one (for the calls that report that themselves rather than throw). */
sd_bus* libraryConnection();

} // namespace mpci
