// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "value.hpp"

#include <systemd/sd-bus.h>

#include <vector>

namespace mpci::sim
{

// Appends `value` to `message` with the D-Bus type it was parsed as.
// Returns a negative errno from sd-bus on failure.
int appendValue(sd_bus_message* message, const Value& value);

int appendValues(sd_bus_message* message, const std::vector<TypedValue>& args);

} // namespace mpci::sim
