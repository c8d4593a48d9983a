// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "mpci.h"

#include <nlohmann/json.hpp>

#include <string>

namespace mpci::tool
{

// The wall-clock time now, UTC, to the millisecond: "2026-12-25T07:50:01.123Z".
std::string timestampNow();

// One reported change as a line of text, `when` first:
// "<when> moved EID 8 -> 9 at 02:00.0, device 0x10e2 (model)".
std::string changeLine(const std::string& when,
                       const MpciControllerChange& change);

// The same as one JSON object, for --json (one per line).
nlohmann::ordered_json changeJson(const std::string& when,
                                  const MpciControllerChange& change);

} // namespace mpci::tool
