// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <systemd/sd-bus.h>

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace mpci::tool
{

// A value that a fixture cannot hold: a unix fd, a dictionary with `d`
// keys, a double that is not finite.
class UnsupportedValue : public std::runtime_error
{
  public:
    using std::runtime_error::runtime_error;
};

// Reads the message's next complete value as the fixture writes a typed
// value: {"type": SIGNATURE, "value": JSON}. Throws UnsupportedValue for a
// value the fixture format cannot express, std::runtime_error when the
// message cannot be read.
nlohmann::json readTypedValue(sd_bus_message* message);

// Every remaining argument of the message, as an array of typed values.
nlohmann::json readArguments(sd_bus_message* message);

} // namespace mpci::tool
