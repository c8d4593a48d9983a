// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "mpci.h"

#include "call_context.hpp"

namespace mpci
{

/**
 * VTQ_sendPCIeCmd (mpci.h) on the calls' connection, the library lock held.
 * @param mayBeAnswered set when the exchange failed after the request went
 *        out and the daemon may still answer it (a wait a signal cut short
 *        that the library could not resume): sending it again would make a
 *        second request.
 */
int exchangePayload(const CallContext& calls, VTQPCIeCmd* cmd,
                    bool& mayBeAnswered);

} // namespace mpci
