// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "mpci.h"

#include "discovery_steps.hpp"

#include <vector>

namespace mpci
{

/**
 * What changed from one table to the next. A controller is its PCIe
 * location plus device ID; two records alike pair up in table order. The
 * changes: REMOVED in the previous table's order, then MOVED (paired, with
 * another EID) and ADDED, both in the new table's order.
 */
std::vector<MpciControllerChange> compareTables(
    const std::vector<ControllerRecord>& previous,
    const std::vector<ControllerRecord>& next);

} // namespace mpci
