// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "mpci.h"

#include <systemd/sd-bus.h>

#include <cstddef>
#include <cstdint>

namespace mpci::bench
{

// The library's D-Bus work written directly against sd-bus, as a lean C
// consumer would: the floor the library's figures are compared with.

// One SendReceiveMctpMessagePayload call; the response lands in `response`.
// Returns the response length, or a negative errno (-EMSGSIZE for a
// response longer than `capacity`).
int rawExchange(sd_bus* bus, std::uint8_t eid, const std::uint8_t* request,
                std::size_t length, std::uint8_t* response,
                std::size_t capacity);

// The same call sent without waiting, as a lean event-loop consumer sends
// it: `onReply` gets the reply when the connection is processed (the slot
// is sd-bus's own, freed after it). Returns 0 or a negative errno.
int rawStartExchange(sd_bus* bus, std::uint8_t eid, const std::uint8_t* request,
                     std::size_t length, sd_bus_message_handler_t onReply,
                     void* userdata);

// The calls prepareEidList makes, in the same order, with the same
// decisions, writing the records into `table`. Returns the number of
// records, or a negative errno when a call fails.
int rawDiscover(sd_bus* bus, std::uint16_t vendorId,
                EidEntry (&table)[MPCI_EID_TABLE_SIZE]);

} // namespace mpci::bench
