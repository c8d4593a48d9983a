// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <systemd/sd-bus.h>

#include <sdbusplus/bus.hpp>
#include <sdbusplus/message.hpp>

#include <cstdint>
#include <span>

namespace mpci
{

/** What a failed SendReceiveMctpMessagePayload call prints before the error
 * (on standard error), whether the call blocked or not. */
inline constexpr auto exchangeFailureLead = "D-Bus method call failed: ";

/**
 * The SendReceiveMctpMessagePayload call for one exchange, (yayq): the
 * endpoint, the request bytes and the daemon's wait in milliseconds. The
 * bytes are copied into the message directly. A request that cannot be
 * appended leaves the message as it is; it then fails when it is sent.
 * @throws sdbusplus::exception::SdBusError when the call cannot be created.
 */
sdbusplus::message_t newPayloadCall(sdbusplus::bus_t& conn, uint8_t eid,
                                    const uint8_t* request, uint16_t length,
                                    uint16_t methodParam);

/**
 * The response bytes of a method return, read in place: valid as long as
 * the reply is.
 * @throws sdbusplus::exception::SdBusError ("sd_bus_message_read_array")
 *         when the reply's first argument is not a byte array.
 */
std::span<const uint8_t> readPayloadResponse(sd_bus_message* reply);

} // namespace mpci
