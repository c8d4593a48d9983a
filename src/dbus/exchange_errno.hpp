// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "call_failure.hpp"

#include <cstdint>

namespace mpci
{

/**
 * What ended one attempt of an exchange, as the errno value (positive) the
 * exchange calls return negated:
 *  - ESRCH: the MCTP daemon has no owner on the bus;
 *  - EHOSTUNREACH / ETIMEDOUT: the daemon's IOError, which it gives both for
 *    an endpoint it cannot reach and for one that stayed silent; told apart
 *    by when it came, before or after half of the wait it was given
 *    (`elapsedUs` since the call went out, `waitMs`);
 *  - ETIMEDOUT also for the bus call's own timeout, ENOTCONN for a closed
 *    connection or none, EINTR for a wait a signal cut short (the request
 *    may still be answered), EMSGSIZE for a response too long, EBADMSG for
 *    a reply of the wrong shape, EIO for any other error.
 */
int exchangeErrno(const CallFailure& failure, uint64_t elapsedUs,
                  uint16_t waitMs);

/** Whether an attempt that ended with `error` (an exchangeErrno value or
 * ENODATA) is worth another: the daemon, the endpoint or the bus may do
 * better next time. */
bool exchangeRetried(int error);

} // namespace mpci
