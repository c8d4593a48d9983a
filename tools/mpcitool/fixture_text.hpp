// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace mpci::tool
{

// One top-level member of a fixture and how many levels of it are laid out
// one member per line; deeper values go on one line.
struct FixtureMember
{
    std::string key;
    nlohmann::ordered_json value;
    int expandedLevels = 0;
};

// The fixture as stable, diff-friendly text: members in the given order,
// object members in their order, two-space indents, `"key": value` with one
// space, a final newline. `comment` becomes a // line before the document.
std::string fixtureText(const std::string& comment,
                        const std::vector<FixtureMember>& members);

// `value` on one line: {"a": 1, "b": [1, 2]}.
std::string inlineJson(const nlohmann::ordered_json& value);

} // namespace mpci::tool
