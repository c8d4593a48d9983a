// SPDX-License-Identifier: Apache-2.0
#include "fixture_text.hpp"

namespace mpci::tool
{

using json = nlohmann::ordered_json;

namespace
{

// Builds fixture text by hand because the layout mixes expanded and one-line values, which a
// single dump() call does not do. fixtureText() writes the outer object, write() expands a value
// for the levels its member asks for, and inlineJson() takes over below that. Strings go through
// the JSON library for escaping, with invalid UTF-8 replaced instead of throwing.
std::string quoted(const std::string& text)
{
    return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Appends to out; the caller has already indented the first line. With levels 1, {"a": {"b": 1}}
// puts "a" on its own line and keeps {"b": 1} inline.
void write(std::string& out, const json& value, int levels,
           const std::string& indent)
{
    const bool container = value.is_object() || value.is_array();
    if (levels <= 0 || !container || value.empty())
    {
        out += inlineJson(value);
        return;
    }
    const std::string inner = indent + "  ";
    out += value.is_object() ? "{\n" : "[\n";
    bool first = true;
    // For an array, items() gives the indexes as keys, so keys are printed for objects only.
    for (const auto& [key, item] : value.items())
    {
        out += first ? "" : ",\n";
        first = false;
        out += inner;
        if (value.is_object())
        {
            out += quoted(key) + ": ";
        }
        write(out, item, levels - 1, inner);
    }
    out += "\n" + indent + (value.is_object() ? "}" : "]");
}

} // namespace

std::string inlineJson(const json& value)
{
    if (!value.is_object() && !value.is_array())
    {
        return value.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    std::string out = value.is_object() ? "{" : "[";
    bool first = true;
    for (const auto& [key, item] : value.items())
    {
        out += first ? "" : ", ";
        first = false;
        if (value.is_object())
        {
            out += quoted(key) + ": ";
        }
        out += inlineJson(item);
    }
    return out + (value.is_object() ? "}" : "]");
}

std::string fixtureText(const std::string& comment,
                        const std::vector<FixtureMember>& members)
{
    std::string out = "// " + comment + "\n{";
    bool first = true;
    for (const FixtureMember& member : members)
    {
        out += first ? "\n" : ",\n";
        first = false;
        out += "  " + quoted(member.key) + ": ";
        write(out, member.value, member.expandedLevels, "  ");
    }
    return out + (members.empty() ? "}\n" : "\n}\n");
}

} // namespace mpci::tool
