// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace mpci::sim
{

// A fixture that parses as JSON but does not describe a valid simulation;
// `where` points at the offending member.
class FixtureError : public std::runtime_error
{
  public:
    FixtureError(nlohmann::json::json_pointer where, const std::string& what) :
        std::runtime_error(what), where(std::move(where))
    {}

    nlohmann::json::json_pointer where;
};

} // namespace mpci::sim
