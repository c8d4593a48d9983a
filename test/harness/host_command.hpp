// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mpci::test
{

// The command that starts `argv` (argv[0] a program of this build) from a
// test: in a cross build, prefixed with the emulator meson runs the tests
// under (MESON_EXE_WRAPPER), since without binfmt_misc a foreign program
// cannot be exec'd directly. argv[0] of the result is an absolute path.
// Throws std::runtime_error when the emulator cannot be found.
std::vector<std::string> hostCommand(const std::vector<std::string>& argv);

// `prefix` split at whitespace (an emulator and its options, unquoted),
// its first word looked up on PATH as exec needs a path, then `argv`.
// `origin` names where the prefix came from, for the error thrown
// (std::runtime_error) when the emulator is not found.
std::vector<std::string> prefixedCommand(std::string_view origin,
                                         const std::string& prefix,
                                         const std::vector<std::string>& argv);

} // namespace mpci::test
