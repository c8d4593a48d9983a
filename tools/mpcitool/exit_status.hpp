// SPDX-License-Identifier: Apache-2.0
#pragma once

namespace mpci::tool
{

inline constexpr int exitOk = 0;
// No controller found, or the send failed: the bus said no.
inline constexpr int exitFailed = 1;
// The command line was wrong; nothing was asked of the bus.
inline constexpr int exitUsage = 2;

} // namespace mpci::tool
