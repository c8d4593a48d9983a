// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "child_process.hpp"

#include <string>
#include <vector>

namespace mpci::test
{

// Runs busctl with `args` on the test program's private bus, without a
// pager, for at most 60 s. busctl is a build-machine program: it runs as it
// is, also when the test itself runs under an emulator. Throws
// std::runtime_error when the build found no busctl.
ProgramRun busctl(std::vector<std::string> args);

} // namespace mpci::test
