// SPDX-License-Identifier: Apache-2.0
#pragma once

namespace mpci::test
{

// sd-bus's method-call timeout for the whole program (SYSTEMD_BUS_TIMEOUT,
// e.g. "3s"). A program that links bus_timeout_main.cpp defines it; that
// main() sets it before any sd-bus call, since sd-bus reads it only once.
extern const char* const busCallTimeout;

} // namespace mpci::test
