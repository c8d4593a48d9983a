// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace mpci::tool
{

// A 16-bit ID as the BMC's inventory writes it: "0x10e2".
std::string hexId(std::uint32_t value);

// Bytes as one run of digit pairs, "7e1000" (JSON and the simulator's
// fixtures use this form).
std::string hexRun(std::span<const std::uint8_t> bytes);

// Bytes spaced, 16 to a line, each line ended by a newline.
std::string hexLines(std::span<const std::uint8_t> bytes);

// Left-aligned columns two spaces apart, the header first.
std::string table(const std::vector<std::string>& header,
                  const std::vector<std::vector<std::string>>& rows);

} // namespace mpci::tool
