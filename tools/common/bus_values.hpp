// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <systemd/sd-bus.h>

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace mpci
{

// A value that a fixture cannot hold: a unix fd, a dictionary with `d`
// keys, a double that is not finite.
class UnsupportedValue : public std::runtime_error
{
  public:
    using std::runtime_error::runtime_error;
};

// How a dictionary (a{..}) is written. A fixture writes it as a JSON object,
// which holds text keys only; [key, value] pairs keep the key's own type,
// for a reader that checks it.
enum class Dictionaries
{
    asObjects,
    asPairs,
};

// Reads the message's next complete value as the fixture writes a typed
// value: {"type": SIGNATURE, "value": JSON}. Throws UnsupportedValue for a
// value the fixture format cannot express, std::runtime_error when the
// message cannot be read.
nlohmann::json readTypedValue(
    sd_bus_message* message,
    Dictionaries dictionaries = Dictionaries::asObjects);

// Every remaining argument of the message, as an array of typed values.
nlohmann::json readArguments(sd_bus_message* message);

// Every remaining argument of the message, as an array of their values
// without their types; a variant among them is still a typed value.
nlohmann::json readArgumentValues(sd_bus_message* message,
                                  Dictionaries dictionaries);

} // namespace mpci
