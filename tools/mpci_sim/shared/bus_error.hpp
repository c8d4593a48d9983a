// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstring>
#include <stdexcept>
#include <string>

namespace mpci::sim
{

// A failed sd-bus step; what() names the step and the errno text.
class BusError : public std::runtime_error
{
  public:
    BusError(const std::string& step, int error) :
        std::runtime_error(
            step + ": " + std::strerror(error < 0 ? -error : error))
    {}
};

} // namespace mpci::sim
