// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "json_locator.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace mpci::sim
{

// A fixture that parses as JSON but does not describe a valid simulation;
// `where` points at the offending member, `part` says whether its key or its
// value is at fault (which line of the file to name).
class FixtureError : public std::runtime_error
{
  public:
    FixtureError(nlohmann::json::json_pointer where, const std::string& what,
                 JsonPart part = JsonPart::value) :
        std::runtime_error(what),
        where(std::move(where)), part(part)
    {}

    nlohmann::json::json_pointer where;
    JsonPart part;
};

} // namespace mpci::sim
