// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "fixture/services.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace mpci::sim
{

struct Options
{
    std::string fixture;
    std::optional<std::string> bus; // a D-Bus address; none: the system bus
    std::optional<std::string> log;
    std::vector<Service> services; // empty: all not marked absent
    std::string control = std::string(controlName);
    bool help = false;
};

// A command line that cannot be used; what() is the diagnostic.
class UsageError : public std::runtime_error
{
  public:
    using std::runtime_error::runtime_error;
};

Options parseOptions(int argc, const char* const* argv);

extern const char* const usageText;

} // namespace mpci::sim
