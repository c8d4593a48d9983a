// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace mpci::sim
{

bool isBasicType(char code);

// Length of the single complete type that starts sig, or 0 when sig does not
// start with one (D-Bus nesting limits included).
std::size_t completeTypeLength(std::string_view sig);

bool isSingleCompleteType(std::string_view sig);

// A D-Bus signature: zero or more complete types, at most 255 characters.
bool isSignature(std::string_view sig);

// Splits a valid signature into its complete types.
std::vector<std::string_view> splitSignature(std::string_view sig);

} // namespace mpci::sim
