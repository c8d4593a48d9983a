// SPDX-License-Identifier: Apache-2.0
#include "diagnostics.hpp"

#include <iostream>

namespace mpci
{

void reportFailure(std::string_view lead, const std::exception& error)
{
    // Nothing is put between the two pieces, so the lead must end with its own separator, unlike
    // in the overload below.
    std::cerr << lead << error.what() << std::endl;
}

void reportFailure(std::string_view lead, std::string_view subject,
                   const std::exception& error)
{
    std::cerr << lead << subject << ": " << error.what() << std::endl;
}

} // namespace mpci
