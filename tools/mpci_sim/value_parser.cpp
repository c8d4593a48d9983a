// SPDX-License-Identifier: Apache-2.0
#include "value_parser.hpp"

#include "fixture_error.hpp"
#include "signature.hpp"

#include <systemd/sd-bus.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

namespace mpci::sim
{

using nlohmann::json;
using Pointer = json::json_pointer;

namespace
{

// How deeply D-Bus lets containers nest in one message.
constexpr int maxArrayNesting = 32;
// Dictionary entries count against this limit too, so an a{sv} uses one array level and one
// structure level.
constexpr int maxStructNesting = 32;
// 32 arrays and 32 structures make exactly 64, so a single variant among them is the 65th level
// and is refused.
constexpr int maxTotalNesting = 64;

// The containers around a value being parsed; variants count in `total`.
struct Nesting
{
    int arrays = 0;
    int structs = 0;
    // Grows with every container, and is the only counter that a chain of nested variants moves.
    int total = 0;
};

// Works on a copy of the counters and returns it, so siblings start from the same depth and
// nothing is counted down on the way out. It also bounds the recursion of the parser, because each
// container passes through here before its contents are parsed.
Nesting enter(Nesting outer, char container, const Pointer& where)
{
    if (container == 'a')
    {
        ++outer.arrays;
    }
    else if (container != 'v')
    {
        ++outer.structs; // a struct or a dictionary entry
    }
    ++outer.total;
    if (outer.arrays > maxArrayNesting || outer.structs > maxStructNesting ||
        outer.total > maxTotalNesting)
    {
        throw FixtureError(
            where, "the value nests deeper than D-Bus allows (at most " +
                       std::to_string(maxArrayNesting) + " arrays, " +
                       std::to_string(maxStructNesting) + " structures, " +
                       std::to_string(maxTotalNesting) +
                       " levels in all, variants included)");
    }
    return outer;
}

// Declared ahead because arrays, structs and variants recurse through it. The signature must be
// one complete, valid type: the first character alone picks the branch, and closing brackets are
// cut off without a look.
Value parseNested(std::string_view signature, const json& value,
                  const Pointer& where, Nesting nesting);
TypedValue parseTypedNested(const json& entry, const Pointer& where,
                            Nesting nesting);

// The minimum is signed and the maximum unsigned because no single 64-bit type holds both the
// lowest 'x' and the highest 't'.
struct IntegerRange
{
    std::int64_t min;
    std::uint64_t max;
};

// Takes only codes that isIntegerType accepts; any other would get the range of 't'.
IntegerRange integerRange(char code)
{
    switch (code)
    {
        case 'y':
            return {0, UINT8_MAX};
        case 'n':
            return {INT16_MIN, INT16_MAX};
        case 'q':
            return {0, UINT16_MAX};
        case 'i':
            return {INT32_MIN, INT32_MAX};
        case 'u':
            return {0, UINT32_MAX};
        case 'x':
            return {INT64_MIN, INT64_MAX};
        default: // 't'
            return {0, UINT64_MAX};
    }
}

// Leaves out 'b' and 'h', which D-Bus also sends as integers: parseBasic takes only JSON booleans
// for the one and refuses the other.
bool isIntegerType(char code)
{
    return std::string_view("ynqiuxt").find(code) != std::string_view::npos;
}

// Each branch checks one end of the range, since nlohmann::json stores a parsed integer as
// unsigned unless it has a minus sign. For 'n', 40000 fails against the maximum 32767 and -40000
// against the minimum -32768.
std::uint64_t parseInteger(char code, const json& value, const Pointer& where)
{
    const IntegerRange range = integerRange(code);
    const std::string rangeText = " (" + std::to_string(range.min) + ".." +
                                  std::to_string(range.max) + ")";
    if (value.is_number_unsigned())
    {
        const auto number = value.get<std::uint64_t>();
        if (number > range.max)
        {
            throw FixtureError(where, "value " + describe(value) +
                                          " does not fit type \"" + code +
                                          "\"" + rangeText);
        }
        return number;
    }
    // This is true for unsigned numbers as well, so it has to be tested second: a 't' above
    // INT64_MAX read as a signed number would turn negative.
    if (value.is_number_integer())
    {
        const auto number = value.get<std::int64_t>();
        if (number < range.min)
        {
            throw FixtureError(where, "value " + describe(value) +
                                          " does not fit type \"" + code +
                                          "\"" + rangeText);
        }
        // Two's complement: -1 is stored as 0xffffffffffffffff, and appendBasic casts it back to
        // the signed type.
        return static_cast<std::uint64_t>(number);
    }
    // Floating-point numbers end here too, so 1.0 is refused although its value is whole.
    throw FixtureError(where,
                       "type \"" + std::string(1, code) +
                           "\" needs an integer, not " + describe(value));
}

std::string parseText(char code, const json& value, const Pointer& where)
{
    if (!value.is_string())
    {
        throw FixtureError(where,
                           "type \"" + std::string(1, code) +
                               "\" needs a string, not " + describe(value));
    }
    const auto& text = value.get_ref<const std::string&>();
    // Has to precede the path check, which sees a C string and would judge only the part before
    // the NUL. The writer passes a C string as well and would send the text cut short.
    if (text.find('\0') != std::string::npos)
    {
        throw FixtureError(where, "a D-Bus string cannot hold a NUL byte");
    }
    // Zero means not valid and a negative result means that the check failed; both refuse the
    // text.
    if (code == 'o' && sd_bus_object_path_is_valid(text.c_str()) <= 0)
    {
        throw FixtureError(where, jsonQuoted(text) + " is not an object path");
    }
    // A 'g' value may hold several types in a row, such as "si", so it is not held to a single
    // complete type as a "type" member is.
    if (code == 'g' && !isSignature(text))
    {
        throw FixtureError(where,
                           jsonQuoted(text) + " is not a D-Bus signature");
    }
    return text;
}

// Fills one of `number`, `real` and `text`, chosen by the code; appendBasic chooses the same field
// by `type` when it writes the value.
Value parseBasic(char code, const json& value, const Pointer& where)
{
    Value result;
    result.type = code;
    if (isIntegerType(code))
    {
        result.number = parseInteger(code, value, where);
    }
    else if (code == 'b')
    {
        if (!value.is_boolean())
        {
            throw FixtureError(where, "type \"b\" needs true or false, not " +
                                          describe(value));
        }
        result.number = value.get<bool>() ? 1 : 0;
    }
    else if (code == 'd')
    {
        // Integers pass this test too, so 3 is accepted for 'd' and becomes 3.0.
        if (!value.is_number())
        {
            throw FixtureError(where, "type \"d\" needs a number, not " +
                                          describe(value));
        }
        result.real = value.get<double>();
    }
    else if (code == 'h')
    {
        // Refused at parse time because appendBasic has no case for 'h' and would treat it as
        // text.
        throw FixtureError(where, "type \"h\" (unix fd) is not supported");
    }
    else
    {
        result.text = parseText(code, value, where);
    }
    return result;
}

// Dictionary keys are JSON object keys, so they arrive as text.
Value parseKeyText(char code, const std::string& key, const Pointer& where)
{
    if (code == 's' || code == 'o' || code == 'g')
    {
        // Wrapped as a JSON string, the key goes through the same NUL, path and signature checks
        // as any other text value.
        return parseBasic(code, json(key), where);
    }
    if (code == 'b' && (key == "true" || key == "false"))
    {
        return parseBasic(code, json(key == "true"), where);
    }
    if (isIntegerType(code))
    {
        const char* first = key.data();
        const char* last = key.data() + key.size();
        // The sign picks the 64-bit type, so that both "-9223372036854775808" and
        // "18446744073709551615" can be read. It also gives parseInteger the signed or unsigned
        // JSON number that its branches expect.
        if (!key.empty() && key[0] == '-')
        {
            std::int64_t number = 0;
            auto [end, ec] = std::from_chars(first, last, number);
            if (ec == std::errc() && end == last)
            {
                return parseBasic(code, json(number), where);
            }
        }
        else
        {
            std::uint64_t number = 0;
            auto [end, ec] = std::from_chars(first, last, number);
            // from_chars reports an empty key, a plus sign or a leading blank as an error, but
            // stops quietly after the 12 of "12ab", hence the test for the end. Whether the number
            // fits the key's type is left to parseBasic.
            if (ec == std::errc() && end == last)
            {
                return parseBasic(code, json(number), where);
            }
        }
        throw FixtureError(where, "dictionary key " + jsonQuoted(key) +
                                      " is not a decimal integer");
    }
    throw FixtureError(where,
                       "dictionary keys of type \"" + std::string(1, code) +
                           "\" are not supported");
}

// The errors are about the key, so they name the key's line.
Value parseKey(char code, const std::string& key, const Pointer& where)
{
    try
    {
        return parseKeyText(code, key, where);
    }
    catch (FixtureError& e)
    {
        e.part = JsonPart::key;
        // The bare throw passes on the same exception object, including the part just changed.
        throw;
    }
}

// `element` is the signature without the leading 'a', and `nesting` counts this array already. An
// empty JSON object or array gives no items, but `contents` is still set, as sd-bus needs the
// element type to open an empty array.
Value parseArray(std::string_view element, const json& value,
                 const Pointer& where, Nesting nesting)
{
    Value result;
    result.type = 'a';
    result.contents = std::string(element);
    if (element.front() == '{')
    {
        // "{KV}": a JSON object whose keys are the dictionary keys.
        if (!value.is_object())
        {
            throw FixtureError(where, "type \"a" + std::string(element) +
                                          "\" needs a JSON object, not " +
                                          describe(value));
        }
        // A dictionary key is a basic type and so one character. The three characters dropped for
        // the value type are the two braces and the key: "{sa{sv}}" has 8, and the 5 from offset 2
        // are "a{sv}".
        const char keyType = element[1];
        const std::string_view valueType =
            element.substr(2, element.size() - 3);
        // nlohmann::json keeps object members sorted by key, so the entries are in that order and
        // not in the order of the fixture's text.
        for (const auto& [key, item] : value.items())
        {
            Value entry;
            entry.type = '{';
            // sd-bus wants the bare member types here, "sv", while the array around the entry is
            // opened with "{sv}".
            entry.contents = std::string(element.substr(1, element.size() - 2));
            const Nesting inEntry = enter(nesting, '{', where / key);
            entry.items.push_back(parseKey(keyType, key, where / key));
            entry.items.push_back(
                parseNested(valueType, item, where / key, inEntry));
            result.items.push_back(std::move(entry));
        }
        return result;
    }
    if (!value.is_array())
    {
        throw FixtureError(where,
                           "type \"a" + std::string(element) +
                               "\" needs a JSON array, not " + describe(value));
    }
    result.items.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i)
    {
        result.items.push_back(
            parseNested(element, value[i], where / i, nesting));
    }
    return result;
}

Value parseStruct(std::string_view members, const json& value,
                  const Pointer& where, Nesting nesting)
{
    const auto types = splitSignature(members);
    // The length has to match exactly, so "(si)" takes ["a", 1] but not ["a"]. This also keeps
    // value[i] in range in the loop below.
    if (!value.is_array() || value.size() != types.size())
    {
        throw FixtureError(where, "type \"(" + std::string(members) +
                                      ")\" needs a JSON array of " +
                                      std::to_string(types.size()) +
                                      " values, not " + describe(value));
    }
    Value result;
    result.type = '(';
    result.contents = std::string(members);
    for (std::size_t i = 0; i < types.size(); ++i)
    {
        result.items.push_back(
            parseNested(types[i], value[i], where / i, nesting));
    }
    return result;
}

// Takes off the outermost type and hands on the rest: for "a(si)", parseArray gets "(si)",
// parseStruct gets "si" for each element, and parseBasic gets 's' and 'i'.
Value parseNested(std::string_view signature, const json& value,
                  const Pointer& where, Nesting nesting)
{
    const char code = signature.front();
    if (code == 'a')
    {
        // enter() runs while the arguments are evaluated, so a value that is too deep is refused
        // before its contents are looked at.
        return parseArray(signature.substr(1), value, where,
                          enter(nesting, 'a', where));
    }
    if (code == '(')
    {
        return parseStruct(signature.substr(1, signature.size() - 2), value,
                           where, enter(nesting, '(', where));
    }
    if (code == 'v')
    {
        // The outer signature says only 'v', so the fixture must name the inner type at this
        // point. Depth therefore cannot be told from the signature alone and is counted during
        // parsing.
        TypedValue inner =
            parseTypedNested(value, where, enter(nesting, 'v', where));
        Value result;
        result.type = 'v';
        result.contents = std::move(inner.signature);
        result.items.push_back(std::move(inner.value));
        return result;
    }
    return parseBasic(code, value, where);
}

TypedValue parseTypedNested(const json& entry, const Pointer& where,
                            Nesting nesting)
{
    if (!entry.is_object())
    {
        throw FixtureError(where, "expected {\"type\": SIGNATURE, \"value\": "
                                  "VALUE}, not " +
                                      describe(entry));
    }
    // Comes before the required members are looked up, so a misspelt "valeu" is reported as an
    // unknown member and not as a missing "value".
    checkMembers(entry, where, {"type", "value"});
    const auto& type = requireMember(entry, where, "type");
    const auto& value = requireMember(entry, where, "value");
    const std::string signature = parseSingleType(type, where / "type");
    // The {"type", "value"} object is only fixture notation and adds no level; for a variant,
    // parseNested has counted it already.
    return {signature, parseNested(signature, value, where / "value", nesting)};
}

} // namespace

std::string jsonQuoted(std::string_view text)
{
    constexpr std::size_t limit = 80;
    if (text.size() <= limit)
    {
        // Replaces invalid UTF-8, where the default handler would throw while an error message is
        // being built.
        return json(std::string(text))
            .dump(-1, ' ', false, json::error_handler_t::replace);
    }
    // The cut counts bytes and can split a UTF-8 character, which the handler then replaces. The
    // dots follow the closing quote, so they cannot be taken for part of the text.
    return json(std::string(text.substr(0, limit)))
               .dump(-1, ' ', false, json::error_handler_t::replace) +
           "...";
}

std::string describe(const json& value)
{
    // A container is dumped only while short, and never whole when deep.
    constexpr std::size_t limit = 60;
    if (!value.is_structured())
    {
        std::string text =
            value.dump(-1, ' ', false, json::error_handler_t::replace);
        return text.size() <= limit ? text : text.substr(0, limit) + "...";
    }
    std::string text = value.is_array() ? "[" : "{";
    bool first = true;
    // items() works on arrays too, with the index as `key`; the index is not printed.
    for (const auto& [key, item] : value.items())
    {
        text += first ? "" : ",";
        first = false;
        if (value.is_object())
        {
            text += jsonQuoted(key) + ":";
        }
        // Only scalars are passed on, so the recursion goes one level down at most:
        // {"a":[1],"b":2} becomes {"a":[...],"b":2}.
        text += item.is_structured() ? (item.is_array() ? "[...]" : "{...}")
                                     : describe(item);
        // Tested after each member, so the rest of a large container is never dumped.
        if (text.size() > limit)
        {
            return text.substr(0, limit) + "...";
        }
    }
    return text + (value.is_array() ? "]" : "}");
}

std::string parseSingleType(const json& type, const Pointer& where)
{
    if (!type.is_string())
    {
        throw FixtureError(where, "type must be a string");
    }
    const auto& signature = type.get_ref<const std::string&>();
    if (!isSignature(signature))
    {
        throw FixtureError(where, "type " + jsonQuoted(signature) +
                                      " is not a D-Bus signature");
    }
    // A second test with its own message: "ii" is a D-Bus signature, but holds two types.
    if (!isSingleCompleteType(signature))
    {
        throw FixtureError(where, "type " + jsonQuoted(signature) +
                                      " is not a single complete D-Bus type");
    }
    return signature;
}

// Counts depth from zero, as for a value directly in the message body. The signature is not
// checked here and must be a single complete type, as parseSingleType returns it.
Value parseValue(std::string_view signature, const json& value,
                 const Pointer& where)
{
    return parseNested(signature, value, where, Nesting{});
}

TypedValue parseTypedValue(const json& entry, const Pointer& where)
{
    return parseTypedNested(entry, where, Nesting{});
}

// Each entry starts again at depth zero, since the values stand side by side. One bad entry throws
// and discards those before it; an empty array gives an empty list.
std::vector<TypedValue> parseTypedValues(const json& entries,
                                         const Pointer& where)
{
    if (!entries.is_array())
    {
        throw FixtureError(where, "expected an array of {\"type\", \"value\"} "
                                  "objects, not " +
                                      describe(entries));
    }
    std::vector<TypedValue> values;
    for (std::size_t i = 0; i < entries.size(); ++i)
    {
        values.push_back(parseTypedValue(entries[i], where / i));
    }
    return values;
}

void checkMembers(const json& object, const Pointer& where,
                  std::initializer_list<std::string_view> allowed)
{
    for (const auto& [key, value] : object.items())
    {
        bool known = false;
        for (std::string_view name : allowed)
        {
            known = known || key == name;
        }
        if (!known)
        {
            std::string list;
            for (std::string_view name : allowed)
            {
                list += (list.empty() ? "" : ", ") + jsonQuoted(name);
            }
            // Points at the member itself, and marks its name, not its value, as the faulty part.
            throw FixtureError(where / key,
                               "unknown member " + jsonQuoted(key) +
                                   " (expected " + list + ")",
                               JsonPart::key);
        }
    }
}

// The reference points into `object` and is valid only as long as that lives. A member that is
// present but null is returned; only an absent one throws, with the position of the object around
// it.
const json& requireMember(const json& object, const Pointer& where,
                          const char* name)
{
    auto found = object.find(name);
    if (found == object.end())
    {
        throw FixtureError(where,
                           std::string("missing member \"") + name + "\"");
    }
    return *found;
}

} // namespace mpci::sim
