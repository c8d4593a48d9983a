// SPDX-License-Identifier: Apache-2.0
// A scanner just good enough to walk a JSON pointer through fixture text:
// nlohmann keeps no positions, so error lines are found again afterwards.
#include "json_locator.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace mpci::sim
{
namespace
{

// Byte offsets of a member's key and value (the same for array elements).
struct Place
{
    // For an array element and for the top-level value, which have no key, both offsets are the
    // same.
    std::size_t key;
    std::size_t value;
};

// Splits "/a/b~1c" into its unescaped tokens; nullopt if malformed.
std::optional<std::vector<std::string>> pointerTokens(std::string_view pointer)
{
    std::vector<std::string> tokens;
    // The empty pointer names the whole document, so it gives an empty list rather than a failure.
    if (pointer.empty())
    {
        return tokens;
    }
    // This check also guarantees that the loop opens a token before any character reaches
    // tokens.back().
    if (pointer.front() != '/')
    {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < pointer.size(); ++i)
    {
        const char c = pointer[i];
        if (c == '/')
        {
            // Each slash opens a token, so "/" gives one empty token and "/a//b" gives "a", "" and
            // "b".
            tokens.emplace_back();
        }
        else if (c != '~')
        {
            tokens.back().push_back(c);
        }
        else if (i + 1 < pointer.size() &&
                 (pointer[i + 1] == '0' || pointer[i + 1] == '1'))
        {
            // The pre-increment consumes the digit together with the tilde. Decoding in one pass
            // keeps "~01" as "~1"; replacing "~0" first and "~1" second would turn it into a
            // slash.
            tokens.back().push_back(pointer[++i] == '0' ? '~' : '/');
        }
        else
        {
            return std::nullopt;
        }
    }
    return tokens;
}

// An array index as a pointer writes it: decimal, no leading zeros.
std::optional<std::size_t> arrayIndex(std::string_view token)
{
    // "0" passes, while "" and "01" do not.
    if (token.empty() || (token.size() > 1 && token.front() == '0'))
    {
        return std::nullopt;
    }
    std::size_t index = 0;
    const char* last = token.data() + token.size();
    auto [end, ec] = std::from_chars(token.data(), last, index);
    // Comparing end with last refuses a token that is only partly a number, such as "12x"; ec
    // catches a token with no digits and a value too large for size_t.
    if (ec != std::errc() || end != last)
    {
        return std::nullopt;
    }
    return index;
}

// Encodes one code point in one to four bytes. U+20AC takes the third branch and becomes e2 82 ac.
// The caller passes only what readCodePoint accepts, so the value is at most 0x10ffff and is no
// surrogate.
void appendUtf8(std::string& out, std::uint32_t code)
{
    auto byte = [&out](std::uint32_t b) {
        out.push_back(static_cast<char>(b));
    };
    if (code < 0x80)
    {
        byte(code);
    }
    else if (code < 0x800)
    {
        byte(0xc0 | code >> 6);
        byte(0x80 | (code & 0x3f));
    }
    else if (code < 0x10000)
    {
        byte(0xe0 | code >> 12);
        byte(0x80 | (code >> 6 & 0x3f));
        byte(0x80 | (code & 0x3f));
    }
    else
    {
        byte(0xf0 | code >> 18);
        byte(0x80 | (code >> 12 & 0x3f));
        byte(0x80 | (code >> 6 & 0x3f));
        byte(0x80 | (code & 0x3f));
    }
}

// A cursor over text it does not own, so the text must outlive it. Reading methods advance `pos`
// past what they read. After a false or empty result `pos` may stand in the middle of a token, and
// the callers here give up instead of resuming.
class Scanner
{
  public:
    explicit Scanner(std::string_view text) : text(text) {}

    // Public because the callers move it too: locateLine jumps back to a value it has found, and
    // checkStructure steps over brackets, colons and commas itself.
    std::size_t pos = 0;

    char peek() const
    {
        // The zero at the end of the text equals no quote, bracket or comma, so callers can
        // compare the result without a bounds check.
        return pos < text.size() ? text[pos] : '\0';
    }

    // Whitespace and comments; false for an unterminated /* comment.
    bool skipSpace()
    {
        while (pos < text.size())
        {
            const std::string_view rest = text.substr(pos);
            if (rest.front() == ' ' || rest.front() == '\t' ||
                rest.front() == '\n' || rest.front() == '\r')
            {
                ++pos;
            }
            else if (rest.starts_with("//"))
            {
                // Stops on the line break, which the next round skips as whitespace. The min turns
                // npos, for a comment on the last line, into the end of the text.
                pos = std::min(text.find_first_of("\n\r", pos), text.size());
            }
            else if (rest.starts_with("/*"))
            {
                const std::size_t end = text.find("*/", pos + 2);
                if (end == std::string_view::npos)
                {
                    return false;
                }
                pos = end + 2;
            }
            else
            {
                break;
            }
        }
        return true;
    }

    // A string at `pos`, decoded into `out` when given (keys must compare
    // equal to the pointer's tokens, escapes and all).
    bool readString(std::string* out)
    {
        if (peek() != '"')
        {
            return false;
        }
        ++pos;
        std::string ignored;
        // Skipping a string runs the same checks as reading one; the decoded text is just dropped.
        std::string& decoded = out != nullptr ? *out : ignored;
        while (pos < text.size())
        {
            const char c = text[pos++];
            if (c == '"')
            {
                return true;
            }
            if (c != '\\')
            {
                decoded.push_back(c);
                continue;
            }
            if (pos >= text.size())
            {
                return false;
            }
            switch (const char e = text[pos++])
            {
                case '"':
                case '\\':
                case '/':
                    decoded.push_back(e);
                    break;
                case 'b':
                    decoded.push_back('\b');
                    break;
                case 'f':
                    decoded.push_back('\f');
                    break;
                case 'n':
                    decoded.push_back('\n');
                    break;
                case 'r':
                    decoded.push_back('\r');
                    break;
                case 't':
                    decoded.push_back('\t');
                    break;
                case 'u':
                {
                    auto code = readCodePoint();
                    if (!code)
                    {
                        return false;
                    }
                    appendUtf8(decoded, *code);
                    break;
                }
                default:
                    return false;
            }
        }
        return false;
    }

    // Any value at `pos`. Only brackets need matching inside a container;
    // strings and comments are stepped over whole, as they may hold them.
    bool skipValue()
    {
        const char first = peek();
        if (first == '"')
        {
            return readString(nullptr);
        }
        if (first == '{' || first == '[')
        {
            // The first round reads the opening bracket itself, which raises the depth to 1 before
            // any closing bracket can lower it. That is why the test comes at the end of the loop.
            std::size_t depth = 0;
            do
            {
                if (!skipSpace() || pos >= text.size())
                {
                    return false;
                }
                const char c = text[pos];
                if (c == '"')
                {
                    if (!readString(nullptr))
                    {
                        return false;
                    }
                    // Goes to the loop's condition, which holds here: a string can only turn up
                    // after the opening bracket was counted.
                    continue;
                }
                ++pos;
                if (c == '{' || c == '[')
                {
                    ++depth;
                }
                else if (c == '}' || c == ']')
                {
                    --depth;
                }
            } while (depth > 0);
            return true;
        }
        // A number or a literal.
        const std::size_t start = pos;
        // Takes in forms such as -1.5e+3, true and null without checking their grammar. The cast
        // is needed because isalnum is undefined for negative char values.
        while (pos < text.size() &&
               (std::isalnum(static_cast<unsigned char>(text[pos])) != 0 ||
                text[pos] == '-' || text[pos] == '+' || text[pos] == '.'))
        {
            ++pos;
        }
        // Nothing consumed means that no value starts here, for example at a stray comma or
        // closing bracket.
        return pos > start;
    }

    // The member `name` of the object at `pos`. nlohmann keeps the last of
    // duplicate keys, so this does too.
    std::optional<Place> findMember(std::string_view name)
    {
        // The caller must have checked that `pos` is on the opening brace.
        ++pos; // '{'
        if (!skipSpace() || peek() == '}')
        {
            return std::nullopt;
        }
        std::optional<Place> found;
        while (true)
        {
            const std::size_t keyAt = pos;
            std::string key;
            if (!readString(&key) || !skipSpace() || peek() != ':')
            {
                return std::nullopt;
            }
            ++pos;
            if (!skipSpace())
            {
                return std::nullopt;
            }
            const std::size_t valueAt = pos;
            if (!skipValue() || !skipSpace())
            {
                return std::nullopt;
            }
            // The loop goes on after a match, so a later duplicate overwrites the earlier place.
            // It also means the object has to be readable up to its closing brace before a member
            // is returned.
            if (key == name)
            {
                found = Place{keyAt, valueAt};
            }
            if (peek() == '}')
            {
                return found;
            }
            if (peek() != ',')
            {
                return std::nullopt;
            }
            ++pos;
            if (!skipSpace())
            {
                return std::nullopt;
            }
        }
    }

    // Element `index` of the array at `pos`.
    std::optional<Place> findElement(std::size_t index)
    {
        // The caller must have checked that `pos` is on the opening bracket.
        ++pos; // '['
        if (!skipSpace() || peek() == ']')
        {
            return std::nullopt;
        }
        // Steps over `index` elements, each of which must be followed by a comma. In [5, 6], index
        // 1 skips the 5 and stops at the 6, while index 2 finds the closing bracket after the 6
        // and gives nullopt.
        for (std::size_t i = 0; i < index; ++i)
        {
            if (!skipValue() || !skipSpace() || peek() != ',')
            {
                return std::nullopt;
            }
            ++pos;
            if (!skipSpace())
            {
                return std::nullopt;
            }
        }
        return Place{pos, pos};
    }

  private:
    std::optional<std::uint32_t> readHex4()
    {
        if (pos + 4 > text.size())
        {
            return std::nullopt;
        }
        std::uint32_t code = 0;
        const char* first = text.data() + pos;
        auto [end, ec] = std::from_chars(first, first + 4, code, 16);
        // from_chars stops at the first character that is no hex digit, so all four must have been
        // used.
        if (ec != std::errc() || end != first + 4)
        {
            return std::nullopt;
        }
        pos += 4;
        return code;
    }

    // After "\u": one code point, joining a UTF-16 surrogate pair.
    std::optional<std::uint32_t> readCodePoint()
    {
        auto high = readHex4();
        // A low surrogate cannot come first.
        if (!high || (*high >= 0xdc00 && *high <= 0xdfff))
        {
            return std::nullopt;
        }
        if (*high < 0xd800 || *high > 0xdbff)
        {
            return high;
        }
        if (!text.substr(pos).starts_with("\\u"))
        {
            return std::nullopt;
        }
        pos += 2;
        auto low = readHex4();
        if (!low || *low < 0xdc00 || *low > 0xdfff)
        {
            return std::nullopt;
        }
        // Each half carries ten bits. For d83d de00 this is 0x10000 + (0x3d << 10) + 0x200 =
        // 0x1f600.
        return 0x10000 + ((*high - 0xd800) << 10) + (*low - 0xdc00);
    }

    std::string_view text;
};

} // namespace

// Walks from the top-level value down, one pointer token at a time, and counts the line breaks
// before the place it ends at. Gives nullopt when the pointer is malformed, when it names nothing
// in the text, or when the text cannot be scanned that far.
std::optional<std::size_t> locateLine(std::string_view text,
                                      std::string_view pointer, JsonPart part)
{
    const auto tokens = pointerTokens(pointer);
    if (!tokens)
    {
        return std::nullopt;
    }
    Scanner scanner(text);
    if (!scanner.skipSpace() || scanner.pos >= text.size())
    {
        return std::nullopt;
    }
    Place place{scanner.pos, scanner.pos};
    for (const std::string& token : *tokens)
    {
        // Finding a member leaves the scanner behind its whole object, so each step returns to the
        // start of the value found last.
        scanner.pos = place.value;
        std::optional<Place> next;
        if (scanner.peek() == '{')
        {
            // The container decides how a token is read: "0" is a key in an object and an index in
            // an array. In a number, string or literal `next` stays empty and the search fails.
            next = scanner.findMember(token);
        }
        else if (auto index = arrayIndex(token); index && scanner.peek() == '[')
        {
            next = scanner.findElement(*index);
        }
        if (!next)
        {
            return std::nullopt;
        }
        place = *next;
    }
    // The two differ when a key and its value stand on separate lines.
    const std::size_t at = part == JsonPart::key ? place.key : place.value;
    return 1 + static_cast<std::size_t>(std::count(
                   text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at),
                   '\n'));
}

namespace
{

std::size_t lineAt(std::string_view text, std::size_t at)
{
    return 1 + static_cast<std::size_t>(std::count(
                   text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at),
                   '\n'));
}

// lineAt for positions that only grow, as a scan reads them: each call
// counts only the text since the previous one, so a scan stays linear in
// the fixture's size.
class LineTracker
{
  public:
    explicit LineTracker(std::string_view text) : text(text) {}

    std::size_t at(std::size_t pos)
    {
        // An earlier position is counted from the start of the text and leaves the running count
        // as it is.
        if (pos < counted)
        {
            return lineAt(text, pos);
        }
        // With `counted` behind two line breaks, `line` is 3; one more break before `pos` makes it
        // 4.
        line += static_cast<std::size_t>(
            std::count(text.begin() + static_cast<std::ptrdiff_t>(counted),
                       text.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
        counted = pos;
        return line;
    }

  private:
    std::string_view text;
    // `line` is always one more than the number of line breaks before `counted`, so the two must
    // change together.
    std::size_t counted = 0;
    std::size_t line = 1;
};

// The reverse of what pointerTokens does: "a/b~c" becomes "a~1b~0c".
std::string escapeToken(std::string_view token)
{
    std::string escaped;
    for (char c : token)
    {
        if (c == '~')
        {
            escaped += "~0";
        }
        else if (c == '/')
        {
            escaped += "~1";
        }
        else
        {
            escaped.push_back(c);
        }
    }
    return escaped;
}

// One open container of checkStructure's walk.
struct Frame
{
    // Says whether `key` or `index` is in use, and which closing bracket ends the container.
    bool object;
    std::string key;       // the member being read, in an object
    std::size_t index = 0; // the element being read, in an array
    // Kept per open object, so the same key may appear again in a nested or neighbouring object.
    std::unordered_map<std::string, std::size_t> keyLines; // key -> its line
};

// Joins the frames from the outermost inwards: an object at key "objects" holding an array at
// element 1 gives "/objects/1". An empty stack gives "", the pointer to the whole document.
std::string framePointer(const std::vector<Frame>& stack)
{
    std::string pointer;
    for (const Frame& frame : stack)
    {
        // Appended piece by piece: g++ 12 at -O3 warns (-Wrestrict) about
        // the temporary a "/" + token concatenation makes.
        pointer += '/';
        pointer += frame.object ? escapeToken(frame.key)
                                : std::to_string(frame.index);
    }
    return pointer;
}

} // namespace

// TODO: split; longer than the 100 lines .clang-tidy allows.
// NOLINTNEXTLINE(readability-function-size)
std::optional<StructureFault> checkStructure(std::string_view text,
                                             std::size_t maxDepth)
{
    // Walks the text once with its own stack instead of recursion, so nesting does not use up the
    // call stack. nullopt means that no fault was found, which includes text the scanner cannot
    // read to its end.
    Scanner scanner(text);
    LineTracker lines(text);
    std::vector<Frame> stack;

    // Reads `"key" :` of the innermost object; a fault for a repeated key.
    auto readKey = [&]() -> std::optional<std::optional<StructureFault>> {
        Frame& frame = stack.back();
        const std::size_t keyAt = scanner.pos;
        std::string key;
        if (!scanner.readString(&key) || !scanner.skipSpace() ||
            scanner.peek() != ':')
        {
            // The outer optional is empty when no key could be read, which ends the walk without a
            // fault. The inner one holds a fault only for a duplicate.
            return std::nullopt;
        }
        ++scanner.pos;
        const std::size_t line = lines.at(keyAt);
        // Set before the key is moved into the map, and before a fault is built, because
        // framePointer reads it to name the duplicate member.
        frame.key = key;
        auto [first, added] = frame.keyLines.emplace(std::move(key), line);
        if (!added)
        {
            return std::optional<StructureFault>(
                StructureFault{line, framePointer(stack),
                               "duplicate key (first given on line " +
                                   std::to_string(first->second) + ")"});
        }
        return std::optional<StructureFault>();
    };

    // True where a value has to come next, false behind a complete value, where only a comma, a
    // closing bracket or the end of the text fits.
    bool expectValue = true;
    while (true)
    {
        if (!scanner.skipSpace() || scanner.pos >= text.size())
        {
            return std::nullopt;
        }
        const char c = scanner.peek();
        if (expectValue && (c == '{' || c == '['))
        {
            // Tested before the push, when the stack holds just the containers around this one.
            // With maxDepth 2, "[[[" fails at the third bracket with the pointer "/0/0"; with 0,
            // no container is allowed.
            if (stack.size() >= maxDepth)
            {
                return StructureFault{lines.at(scanner.pos),
                                      framePointer(stack),
                                      "nested deeper than " +
                                          std::to_string(maxDepth) + " levels"};
            }
            ++scanner.pos;
            stack.push_back(Frame{c == '{', {}, 0, {}});
            if (!scanner.skipSpace())
            {
                return std::nullopt;
            }
            // An empty container has to be closed here, since the next round would look for a
            // value and fail on the closing bracket. Once closed, it counts as a complete value of
            // its parent.
            if (scanner.peek() == (c == '{' ? '}' : ']'))
            {
                ++scanner.pos;
                stack.pop_back();
                expectValue = false;
            }
            else if (c == '{')
            {
                // The first key is read here and later ones after a comma, so in both cases the
                // walk goes on at the member's value.
                auto fault = readKey();
                if (!fault || *fault)
                {
                    return fault ? *fault : std::nullopt;
                }
            }
            continue;
        }
        if (expectValue)
        {
            // Containers were handled above, so this steps over strings, numbers and literals
            // only.
            if (!scanner.skipValue())
            {
                return std::nullopt;
            }
            expectValue = false;
            continue;
        }
        if (stack.empty())
        {
            return std::nullopt; // the one top-level value is complete
        }
        Frame& frame = stack.back();
        ++scanner.pos;
        if (c == ',')
        {
            expectValue = true;
            if (!frame.object)
            {
                // Array elements have no key to read. A trailing comma is noticed in the next
                // round, where skipValue finds no value at the bracket.
                ++frame.index;
                continue;
            }
            if (!scanner.skipSpace())
            {
                return std::nullopt;
            }
            auto fault = readKey();
            if (!fault || *fault)
            {
                return fault ? *fault : std::nullopt;
            }
        }
        else if (c == (frame.object ? '}' : ']'))
        {
            // expectValue stays false, because the container just closed is itself a finished
            // value of the one around it.
            stack.pop_back();
        }
        else
        {
            return std::nullopt;
        }
    }
}

} // namespace mpci::sim
