// SPDX-License-Identifier: Apache-2.0
#include "signature.hpp"

namespace mpci::sim
{

namespace
{

// Checks and splits D-Bus type signatures by recursive descent. parseType reads one complete type
// at a position and returns the position just past it, or `invalid`, which no real end can equal.
// completeTypeLength turns that into a length, with 0 for failure, and isSignature and
// splitSignature use it to peel types off the front until the text is used up.
constexpr std::size_t invalid = std::string_view::npos;
constexpr int maxNesting = 32; // per kind (arrays, structs), as D-Bus allows
constexpr std::size_t maxSignatureLength = 255;

// For "a{sv}" at 0, the key is at 2, the value parsed at 3 ends at 4, where the brace must be, and
// the result is 5.
std::size_t parseType(std::string_view sig, std::size_t pos, int arrays,
                      int structs)
{
    if (pos >= sig.size())
    {
        return invalid;
    }
    const char code = sig[pos];
    if (isBasicType(code) || code == 'v')
    {
        return pos + 1;
    }
    if (code == 'a')
    {
        if (arrays >= maxNesting)
        {
            return invalid;
        }
        // A dict entry is accepted only here, right after 'a'; a brace anywhere else falls through
        // to the final return. It uses up one array level and one struct level.
        if (pos + 1 < sig.size() && sig[pos + 1] == '{')
        {
            if (structs >= maxNesting || pos + 2 >= sig.size() ||
                !isBasicType(sig[pos + 2]))
            {
                return invalid;
            }
            std::size_t end = parseType(sig, pos + 3, arrays + 1, structs + 1);
            if (end == invalid || end >= sig.size() || sig[end] != '}')
            {
                return invalid;
            }
            return end + 1;
        }
        return parseType(sig, pos + 1, arrays + 1, structs);
    }
    if (code == '(')
    {
        if (structs >= maxNesting)
        {
            return invalid;
        }
        std::size_t p = pos + 1;
        if (p < sig.size() && sig[p] == ')')
        {
            return invalid; // empty structs are not allowed
        }
        while (p < sig.size() && sig[p] != ')')
        {
            p = parseType(sig, p, arrays, structs + 1);
            if (p == invalid)
            {
                return invalid;
            }
        }
        // Running out of text before the closing parenthesis makes the struct invalid.
        return p < sig.size() ? p + 1 : invalid;
    }
    return invalid;
}

} // namespace

bool isBasicType(char code)
{
    return std::string_view("ybnqiuxtdsogh").find(code) !=
           std::string_view::npos;
}

std::size_t completeTypeLength(std::string_view sig)
{
    if (sig.size() > maxSignatureLength)
    {
        return 0;
    }
    std::size_t end = parseType(sig, 0, 0, 0);
    return end == invalid ? 0 : end;
}

bool isSingleCompleteType(std::string_view sig)
{
    // "ii" fails, as its first type has length 1 and the text has 2.
    return !sig.empty() && completeTypeLength(sig) == sig.size();
}

bool isSignature(std::string_view sig)
{
    if (sig.size() > maxSignatureLength)
    {
        return false;
    }
    while (!sig.empty())
    {
        std::size_t length = completeTypeLength(sig);
        if (length == 0)
        {
            return false;
        }
        sig.remove_prefix(length);
    }
    return true;
}

std::vector<std::string_view> splitSignature(std::string_view sig)
{
    std::vector<std::string_view> types;
    while (!sig.empty())
    {
        std::size_t length = completeTypeLength(sig);
        if (length == 0)
        {
            // Malformed text ends the split without an error: "i(" yields just "i". Callers should
            // check with isSignature first.
            break;
        }
        types.push_back(sig.substr(0, length));
        sig.remove_prefix(length);
    }
    return types;
}

} // namespace mpci::sim
