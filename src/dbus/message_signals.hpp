// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "call_context.hpp"
#include "outcome.hpp"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <string>

namespace mpci
{

// The messages a controller sends on its own: the MCTP daemon broadcasts
// each one that no SendReceiveMctpMessagePayload waits for as its
// MessageReceivedSignal(y msgType, y srcEid, y msgTag, b tagOwner, ay
// payload). D-Bus matches compare strings only, so the rule names the
// sender, the path, the interface and the member, and the handler filters
// the rest. Every function here expects the library's lock to be held.

/** PCI vendor-defined messages, the only MCTP type delivered. */
inline constexpr uint8_t vendorDefinedType = 0x7e;

/** One message to deliver, read in place from its signal. */
struct ControllerMessage
{
    uint8_t eid = 0;
    uint8_t tag = 0;
    bool tagOwner = false;
    // From the type byte on; valid as long as the signal is.
    const uint8_t* data = nullptr;
    uint32_t length = 0;
};

/**
 * Reads a MessageReceivedSignal whose sender was checked: whether it is a
 * vendor-defined PCI message of `vendorId` (type 0x7E in the argument and
 * in the payload's first byte, the vendor ID in bytes 1 and 2, most
 * significant first) with a tag of 0 to 7, and then the message in
 * `message`. A body of any other shape is none.
 */
bool readControllerMessage(sd_bus_message* m, uint16_t vendorId,
                           ControllerMessage& message);

using MessageHandler = void (*)(void* context,
                                const ControllerMessage& message);

/**
 * What the rules keep while they are on a connection: the vendor, whom
 * they report to and the unique name that owns the daemon's name now ("" for
 * none), followed through the bus's NameOwnerChanged: a rule with a
 * well-known sender is resolved by the bus alone, and a look-alike that
 * reaches the connection through another match would run it too. The
 * rules' callbacks reach this object: its holder keeps it in place until
 * the rules are dropped or the connection has freed them.
 */
struct MessageMatches
{
    MessageMatches() = default;
    ~MessageMatches();
    MessageMatches(const MessageMatches&) = delete;
    MessageMatches& operator=(const MessageMatches&) = delete;
    MessageMatches(MessageMatches&&) = delete;
    MessageMatches& operator=(MessageMatches&&) = delete;

    uint16_t vendorId = 0;
    MessageHandler handler = nullptr;
    void* context = nullptr;
    std::string owner;
    // Floating on their connection, which frees them with it.
    sd_bus_slot* messages = nullptr;
    sd_bus_slot* ownerChanges = nullptr;
};

/**
 * Puts the rules on `conn` (replacing those on another connection) and
 * asks the bus who owns the daemon's name, synchronously: once this returns
 * 0 the bus routes the signals to the connection.
 * @return 0; a negative errno, with no rule left behind, when a rule cannot
 *         be added or the bus not asked.
 */
int addMessageMatches(sd_bus* conn, MessageMatches& matches);

/** Whether the rules are on `conn`. */
bool messageMatchesOn(const MessageMatches& matches, sd_bus* conn);

/** Removes the rules (also from the bus); no handler runs after. */
void dropMessageMatches(MessageMatches& matches);

/** An answer to a controller's request, as SendMctpMessagePayload takes
 * it. */
struct ControllerAnswer
{
    uint8_t eid = 0;
    uint8_t tag = 0;
    const uint8_t* data = nullptr;
    uint32_t length = 0;
};

/**
 * Sends the answer (tag owner false) once and waits for the daemon's reply.
 * @return the daemon's answer (0 when it queued the message); or the failed
 *         call, or a reply of another shape than one int32.
 */
Outcome<int32_t> sendAnswer(const CallContext& calls,
                            const ControllerAnswer& answer);

} // namespace mpci
