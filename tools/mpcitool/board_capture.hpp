// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "capture_bus.hpp"
#include "fixture_text.hpp"
#include "probe_argument.hpp"

#include <string>
#include <vector>

namespace mpci::tool
{

// Reads what the library sees of the BMC's services on `bus` and returns
// it as the members of an mpci-sim fixture: `absent`, `objects`,
// `mapper.faults`, `mctp.endpoints` (each only when it has something).
// Values the fixture format cannot hold are left out with a line in
// `warnings`. Throws BusFailure when the bus is lost.
std::vector<FixtureMember> captureBoard(CaptureBus& bus,
                                        const std::vector<Probe>& probes,
                                        std::vector<std::string>& warnings);

} // namespace mpci::tool
