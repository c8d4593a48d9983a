// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "mpci.h"

namespace mpci
{

/**
 * VTQ_sendPCIeCmd without taking the library lock (the caller holds it).
 * @param mayBeAnswered set when the exchange failed after the request went
 *        out and the daemon may still answer it (a wait a signal cut short
 *        that the library could not resume): sending it again would make a
 *        second request.
 */
int exchangePayload(VTQPCIeCmd* cmd, bool& mayBeAnswered);

} // namespace mpci
