// SPDX-License-Identifier: Apache-2.0
#include "text_lines.hpp"

#include <algorithm>

namespace mpci::test
{

// Small string helpers for building expected output and for splitting or counting its lines.
std::string repeated(const std::string& text, std::size_t times)
{
    std::string out;
    out.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i)
    {
        out += text;
    }
    return out;
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    // A closing newline adds no empty last line: "a\n\nb\n" gives "a", "" and "b".
    while (start < text.size())
    {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
        {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::size_t lineCount(const std::string& text)
{
    // Unlike linesOf(), this leaves out an unterminated last line: "a\nb" counts 1 here but gives
    // two lines there.
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

} // namespace mpci::test
