// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "child_process.hpp"
#include "text_lines.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace mpci::test
{

// Runs `program` with `args` and waits at most `timeout` before it kills
// it. The program is started through the prefix in MPCI_EXE_WRAPPER
// (space-separated, e.g. "qemu-arm -cpu cortex-a7") when that is set, else
// through the cross build's emulator that meson runs the tests under.
ProgramRun runProgram(
    const std::string& program, const std::vector<std::string>& args,
    std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Starts `program` with `args` as runProgram would, without waiting: the
// descriptors are put in the child as spawnChild does.
pid_t startProgram(const std::string& program,
                   const std::vector<std::string>& args,
                   const std::vector<std::pair<int, int>>& fds);

// The path of the mpcitool that was built, for startProgram.
std::string toolPath();

// runProgram for the mpcitool that was built.
ProgramRun runTool(const std::vector<std::string>& args);

} // namespace mpci::test
