// SPDX-License-Identifier: Apache-2.0
#include "connection_state.hpp"

#include "event_attachment.hpp"
#include "readiness.hpp"
#include "sends_in_flight.hpp"

namespace mpci
{
namespace
{

// Trivially destructible: a thread still sending while the process exits
// finds it as it was.
ConnectionState state;

} // namespace

ConnectionState& connectionState()
{
    return state;
}

CallContext libraryCalls()
{
    return {state.abandoned, loopConnection(), sendsInFlight()};
}

void forgetConnectionState(sd_bus* conn)
{
    state.abandoned.forgetConnection(conn);
}

} // namespace mpci
