// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "exchange_settings.hpp"
#include "send_options.hpp"

#include <cstdint>
#include <vector>

namespace mpci::tool
{

// mpcitool send with several EIDs: registers for the vendor, sends the
// request to every EID at once through the library's asynchronous exchange and
// prints each answer as it arrives (text, or one JSON object per line with
// --json); --time adds the wall time of the whole round. Exit status 0 when
// every EID answered.
int runRound(std::uint16_t vendor, const std::vector<std::uint8_t>& eids,
             const ExchangeSettings& settings,
             const std::vector<std::uint8_t>& request,
             const SendOptions& options);

} // namespace mpci::tool
