// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mpci::sim
{

// Which line of an object member to give: where its value starts, or where
// its key is (for a fault in the key itself, such as an unknown member).
enum class JsonPart
{
    value,
    key,
};

// The 1-based line of `text` at which the value named by the JSON pointer
// `pointer` (RFC 6901, escaped as "/a~1b") starts, or nullopt when there is
// no such value. `text` may hold // and /* */ comments. Array elements and
// the root have no key; for them `key` gives the value's line too.
std::optional<std::size_t> locateLine(std::string_view text,
                                      std::string_view pointer,
                                      JsonPart part = JsonPart::value);

// A fault in the structure of a JSON text, found before it is parsed.
struct StructureFault
{
    std::size_t line;
    std::string pointer;
    std::string message;
};

// Walks `text` without recursion and finds what a JSON parser lets through
// or cannot survive: an object that has a key twice (the fault names the
// second), or containers nested deeper than `maxDepth`. nullopt when there is
// neither, also when the text is no JSON (the parser says why).
std::optional<StructureFault> checkStructure(std::string_view text,
                                             std::size_t maxDepth);

} // namespace mpci::sim
