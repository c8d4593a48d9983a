// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "mpci.h"

#include "dbus/message_signals.hpp"

#include <systemd/sd-bus.h>

#include <cstdint>

namespace mpci
{

// The listening behind mpci_listen: the rules on the library's connection,
// the host's callback, and the vendor of the last registration, which the
// filter delivers. The connection's state holds it; every function here
// expects the library's lock to be held.
struct Listening
{
    MessageMatches matches;
    MessageReceivedCallback received = nullptr;
    void* context = nullptr;
};

/** The listening's state, made on first use.
 * @throws std::bad_alloc when memory runs out. */
Listening& libraryListening();

/** A registration is about to replace the connection: the rules go. */
void listeningConnectionReplacing();

/** The registration of `vendorId` made its new connection `conn`: the
 * filter takes its vendor, and the rules go onto it while a host listens. */
void listeningConnectionReplaced(sd_bus* conn, uint16_t vendorId);

} // namespace mpci
