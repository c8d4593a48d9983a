// SPDX-License-Identifier: Apache-2.0
#include "value_writer.hpp"

#include <cstdint>

namespace mpci::sim
{

namespace
{

// Appends parsed values to an sd-bus message by walking the value tree: a basic value takes one
// call, while a container is opened, filled by recursion and closed. Types and ranges are not
// checked again, so the tree must be consistent. The first negative result ends the walk and is
// returned, with what was appended before still in the message.
template <typename T>
int appendNumber(sd_bus_message* message, char type, T number)
{
    // sd-bus reads as many bytes as `type` calls for, so T must have exactly that width.
    return sd_bus_message_append_basic(message, type, &number);
}

int appendBasic(sd_bus_message* message, const Value& value)
{
    const std::uint64_t n = value.number;
    // Undoes the two's complement storage: 0xffffffffffffffff is -1 again.
    const auto s = static_cast<std::int64_t>(n);
    switch (value.type)
    {
        case 'y':
            return appendNumber(message, 'y', static_cast<std::uint8_t>(n));
        case 'b':
            // sd-bus reads a boolean through an int pointer, not a bool.
            return appendNumber(message, 'b', static_cast<int>(n != 0));
        case 'n':
            return appendNumber(message, 'n', static_cast<std::int16_t>(s));
        case 'q':
            return appendNumber(message, 'q', static_cast<std::uint16_t>(n));
        case 'i':
            return appendNumber(message, 'i', static_cast<std::int32_t>(s));
        case 'u':
            return appendNumber(message, 'u', static_cast<std::uint32_t>(n));
        case 'x':
            return appendNumber(message, 'x', s);
        case 't':
            return appendNumber(message, 't', n);
        case 'd':
            return appendNumber(message, 'd', value.real);
        default: // 's', 'o', 'g'
            return sd_bus_message_append_basic(message, value.type,
                                               value.text.c_str());
    }
}

// Values mark structs and entries by their opening bracket, but sd-bus opens them by separate type
// codes.
char containerCode(char type)
{
    switch (type)
    {
        case '(':
            return SD_BUS_TYPE_STRUCT;
        case '{':
            return SD_BUS_TYPE_DICT_ENTRY;
        default: // 'a', 'v'
            return type;
    }
}

} // namespace

int appendValue(sd_bus_message* message, const Value& value)
{
    if (value.type != 'a' && value.type != 'v' && value.type != '(' &&
        value.type != '{')
    {
        return appendBasic(message, value);
    }
    const char code = containerCode(value.type);
    int r =
        sd_bus_message_open_container(message, code, value.contents.c_str());
    for (const Value& item : value.items)
    {
        if (r < 0)
        {
            return r;
        }
        r = appendValue(message, item);
    }
    // Also catches a failed open of an empty container, which the loop never checks.
    return r < 0 ? r : sd_bus_message_close_container(message);
}

int appendValues(sd_bus_message* message, const std::vector<TypedValue>& args)
{
    for (const TypedValue& arg : args)
    {
        if (int r = appendValue(message, arg.value); r < 0)
        {
            return r;
        }
    }
    return 0;
}

} // namespace mpci::sim
