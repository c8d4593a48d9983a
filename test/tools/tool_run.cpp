// SPDX-License-Identifier: Apache-2.0
#include "tool_run.hpp"

#include "host_command.hpp"

#include <cstdlib>

#ifndef MPCITOOL_PATH
#error "MPCITOOL_PATH must name the mpcitool program"
#endif

namespace mpci::test
{

namespace
{

// MPCI_EXE_WRAPPER when set; otherwise the emulator of a cross build that
// meson runs the tests under, as for every program the harness starts.
std::vector<std::string> command(const std::vector<std::string>& argv)
{
    const char* wrapper = std::getenv("MPCI_EXE_WRAPPER");
    if (wrapper == nullptr || *wrapper == '\0')
    {
        return hostCommand(argv);
    }
    return prefixedCommand("MPCI_EXE_WRAPPER", wrapper, argv);
}

} // namespace

ProgramRun runProgram(const std::string& program,
                      const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout)
{
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(command(argv), timeout);
}

pid_t startProgram(const std::string& program,
                   const std::vector<std::string>& args,
                   const std::vector<std::pair<int, int>>& fds)
{
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawnChild(command(argv), fds);
}

std::string toolPath()
{
    return MPCITOOL_PATH;
}

ProgramRun runTool(const std::vector<std::string>& args)
{
    return runProgram(MPCITOOL_PATH, args);
}

} // namespace mpci::test
