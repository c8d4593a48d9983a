// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "mpci.h"

#include "send_attempts.hpp"

#include <cstdint>

namespace mpci
{

/** One exchange as its caller asked for it: a send with the daemon's wait
 * and the call's timeout of the caller's choosing, and the pause between
 * attempts. */
struct ExchangeRequest
{
    SendRequest send;
    uint16_t retryDelayMs = 0;
};

/**
 * Reads the caller's record into `request` (which then points at the
 * caller's request bytes).
 * @return 0, or -EINVAL for a null record, a size below the record's, a
 *         request longer than MPCI_MAX_PAYLOAD or null with a length.
 */
int readExchange(const MpciExchange* exchange, ExchangeRequest& request);

/** Whether an exchange whose attempt ended with -`error` makes another,
 * which it counts in `attempt`; `attempts` as the caller gave it. */
bool anotherExchangeAttempt(uint32_t& attempt, uint32_t attempts, int error);

} // namespace mpci
