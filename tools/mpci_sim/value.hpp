// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mpci::sim
{

// A D-Bus value converted and checked at fixture load time, so that a reply
// needs no parsing and no allocation beyond what sd-bus does itself.
struct Value
{
    // D-Bus type code of this value: a basic type code, 'a', 'v', '(' (a
    // struct) or '{' (one dictionary entry).
    char type = 0;
    // For containers, the NUL-terminated signature that sd-bus wants when the
    // container is opened: the element type of an array, the type inside a
    // variant, the member types of a struct or dictionary entry.
    std::string contents;
    // 'b' and the integer types; signed ones are stored two's complement.
    std::uint64_t number = 0;
    double real = 0;
    // 's', 'o' and 'g'.
    std::string text;
    // Array elements, struct or entry members, the one value of a variant.
    std::vector<Value> items;
};

struct TypedValue
{
    std::string signature;
    Value value;
};

// An error reply. Without a message the reply carries no body.
struct ErrorReply
{
    std::string name;
    std::optional<std::string> message;
};

} // namespace mpci::sim
