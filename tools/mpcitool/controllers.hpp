// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mpci::tool
{

struct Controller
{
    unsigned index; // the record's place in the library's table
    std::uint8_t eid;
    std::uint16_t deviceId;
    std::uint32_t vendorId;
};

// Registers with the library for vendorId: the controllers it reported,
// empty when it found none (it has printed why).
std::vector<Controller> registerVendor(std::uint16_t vendorId);

// The model name the library's catalogue gives deviceId, or "unknown".
std::string modelName(std::uint16_t deviceId);

} // namespace mpci::tool
