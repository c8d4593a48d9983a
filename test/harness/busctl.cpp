// SPDX-License-Identifier: Apache-2.0
#include "busctl.hpp"

#include "bus_environment.hpp"

#include <chrono>
#include <stdexcept>
#include <string_view>

#ifndef MPCI_BUSCTL
#error "MPCI_BUSCTL must name the busctl program, or be empty"
#endif

namespace mpci::test
{

// Puts the program, the private bus's address and --no-pager ahead of the caller's arguments and
// runs the result to its end. busAddress() throws unless the bus environment is set up.
ProgramRun busctl(std::vector<std::string> args)
{
    if (std::string_view(MPCI_BUSCTL).empty())
    {
        throw std::runtime_error("busctl was not found when configuring");
    }
    args.insert(args.begin(),
                {MPCI_BUSCTL, "--address=" + busAddress(), "--no-pager"});
    return runProgram(args, std::chrono::seconds(60));
}

} // namespace mpci::test
