// SPDX-License-Identifier: Apache-2.0
#include "introspection.hpp"

#include <optional>

namespace mpci::tool
{

namespace
{

// Parses introspection XML in two layers. Reader walks the text once and hands out one tag at a
// time, with names and decoded attribute values copied out of it; parseIntrospection() keeps a
// stack of open elements and uses its depth to decide what a tag means. Elements at other places
// are still checked for nesting but add nothing to the result. Any malformed input ends the parse
// with an IntrospectionError, so no partial node is returned.
struct Tag
{
    std::string name;
    std::map<std::string, std::string> attributes;
    bool closing = false;     // </name>
    bool selfClosing = false; // <name ... />
};

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The five predefined entities and numeric references below 128, which is
// all that D-Bus names and signatures can contain.
std::string decode(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] != '&')
        {
            out += text[i];
            continue;
        }
        // The search runs to the end of this attribute value only, since the caller passes just
        // the text between the quotes.
        const std::size_t end = text.find(';', i);
        if (end == std::string_view::npos)
        {
            throw IntrospectionError("an unterminated entity");
        }
        const std::string_view entity = text.substr(i + 1, end - i - 1);
        static const std::map<std::string_view, char> named = {
            {"lt", '<'},
            {"gt", '>'},
            {"amp", '&'},
            {"quot", '"'},
            {"apos", '\''}};
        if (auto found = named.find(entity); found != named.end())
        {
            out += found->second;
        }
        else if (entity.size() >= 2 && entity[0] == '#')
        {
            // "&#x41;" has the digits "41" read in base 16 and "&#65;" has "65" read in base 10;
            // both give 'A'.
            const bool hex = entity[1] == 'x';
            const std::string digits(entity.substr(hex ? 2 : 1));
            std::size_t used = 0;
            unsigned long code = 0;
            try
            {
                code = std::stoul(digits, &used, hex ? 16 : 10);
            }
            catch (const std::exception&)
            {
                // Makes the check below fail, so digits that do not parse or overflow are reported
                // like any other bad reference.
                used = 0;
            }
            // stoul() stops quietly at the first character it cannot use, so "&#65z;" is caught by
            // comparing used with the length.
            if (digits.empty() || used != digits.size() || code == 0 ||
                code > 127)
            {
                throw IntrospectionError("an unsupported character "
                                         "reference");
            }
            out += static_cast<char>(code);
        }
        else
        {
            throw IntrospectionError("an unknown entity");
        }
        // The loop's own increment then steps past the ';'. Decoded text is not scanned again, so
        // "&amp;lt;" becomes "&lt;" and not "<".
        i = end;
    }
    return out;
}

// A forward-only cursor over the XML. It holds a view, so the text must outlive it; pos stays at
// the first character not yet consumed.
class Reader
{
  public:
    explicit Reader(std::string_view xml) : xml(xml) {}

    // The next element tag; nullopt at the end of the text. Skips text,
    // comments, the XML declaration, DOCTYPE and processing instructions.
    std::optional<Tag> next()
    {
        while (true)
        {
            const std::size_t open = xml.find('<', pos);
            if (open == std::string_view::npos)
            {
                return std::nullopt;
            }
            pos = open;
            // The order matters: "<!--" also begins with "<!", and a comment taken for a
            // declaration would end at the first '>' inside it.
            if (skip("<!--", "-->") || skip("<?", "?>") || skip("<!", ">"))
            {
                continue;
            }
            return tag();
        }
    }

  private:
    // Moves past a construct that begins at pos and returns true, or returns false and leaves pos
    // alone so that the next form can be tried.
    bool skip(std::string_view start, std::string_view end)
    {
        if (xml.substr(pos, start.size()) != start)
        {
            return false;
        }
        const std::size_t found = xml.find(end, pos + start.size());
        if (found == std::string_view::npos)
        {
            throw IntrospectionError("an unterminated " + std::string(start));
        }
        pos = found + end.size();
        return true;
    }

    void spaces()
    {
        while (pos < xml.size() && isSpace(xml[pos]))
        {
            ++pos;
        }
    }

    // Reads an element or attribute name up to a space, '>', '/' or '='. It throws on an empty
    // name, which also guarantees that the attribute loop in tag() moves forward.
    std::string name()
    {
        const std::size_t start = pos;
        while (pos < xml.size() && !isSpace(xml[pos]) && xml[pos] != '>' &&
               xml[pos] != '/' && xml[pos] != '=')
        {
            ++pos;
        }
        if (pos == start)
        {
            throw IntrospectionError("a tag without a name");
        }
        return std::string(xml.substr(start, pos - start));
    }

    // Reads one tag from its '<' through its '>'. Closing tags take the same path, so "</node >"
    // is accepted too.
    Tag tag()
    {
        Tag tag;
        ++pos; // '<'
        if (pos < xml.size() && xml[pos] == '/')
        {
            tag.closing = true;
            ++pos;
        }
        tag.name = name();
        while (true)
        {
            spaces();
            if (pos >= xml.size())
            {
                throw IntrospectionError("an unterminated tag <" + tag.name);
            }
            if (xml[pos] == '>')
            {
                ++pos;
                return tag;
            }
            // A '/' without '>' after it falls through to name(), which rejects it.
            if (xml.substr(pos, 2) == "/>")
            {
                pos += 2;
                tag.selfClosing = true;
                return tag;
            }
            std::string attribute = name();
            spaces();
            if (pos >= xml.size() || xml[pos] != '=')
            {
                throw IntrospectionError(
                    "attribute " + attribute + " has no value");
            }
            ++pos;
            spaces();
            if (pos >= xml.size() || (xml[pos] != '"' && xml[pos] != '\''))
            {
                throw IntrospectionError(
                    "attribute " + attribute + " is not quoted");
            }
            // Only the same quote character ends the value, so the other kind may appear inside
            // it.
            const char quote = xml[pos++];
            const std::size_t end = xml.find(quote, pos);
            if (end == std::string_view::npos)
            {
                throw IntrospectionError(
                    "attribute " + attribute + " is not terminated");
            }
            // If a tag repeats an attribute, the last value wins.
            tag.attributes[attribute] = decode(xml.substr(pos, end - pos));
            pos = end + 1;
        }
    }

    std::string_view xml;
    std::size_t pos = 0;
};

// Fetches an attribute the document must have; an empty value counts as missing, so callers may
// look at its first character.
std::string attribute(const Tag& tag, const char* name)
{
    auto found = tag.attributes.find(name);
    if (found == tag.attributes.end() || found->second.empty())
    {
        throw IntrospectionError("<" + tag.name + "> without " + name);
    }
    return found->second;
}

} // namespace

// Handles closing tags first, then places each opening tag by how many elements are open: none for
// the root, one for its children and interfaces, two for properties.
IntrospectedNode parseIntrospection(std::string_view xml)
{
    IntrospectedNode node;
    Reader reader(xml);
    // The open elements, outermost first.
    std::vector<std::string> open;
    // Set again by each direct <interface>, and read only while that element is open.
    std::string interface; // the <interface> open at depth 2
    bool sawRoot = false;
    while (auto tag = reader.next())
    {
        if (tag->closing)
        {
            if (open.empty() || open.back() != tag->name)
            {
                throw IntrospectionError(
                    "</" + tag->name + "> does not close the open element");
            }
            open.pop_back();
            continue;
        }
        if (open.empty())
        {
            // A second top-level element is refused even after the first <node> has closed.
            if (tag->name != "node" || sawRoot)
            {
                throw IntrospectionError("the document is not one <node>");
            }
            sawRoot = true;
        }
        else if (open.size() == 1 && tag->name == "node")
        {
            const std::string child = attribute(*tag, "name");
            // Absolute child names are allowed by the format but name no
            // child of this node.
            if (child.front() != '/')
            {
                node.children.push_back(child);
            }
        }
        else if (open.size() == 1 && tag->name == "interface")
        {
            interface = attribute(*tag, "name");
            // The lookup alone creates the entry, so an interface without properties is still
            // listed.
            node.interfaces[interface];
        }
        else if (open.size() == 2 && open.back() == "interface" &&
                 tag->name == "property")
        {
            auto type = tag->attributes.find("type");
            node.interfaces[interface][attribute(*tag, "name")] =
                type == tag->attributes.end() ? "" : type->second;
        }
        // A self-closing tag has no closing tag to pop it, so it must not go on the stack.
        if (!tag->selfClosing)
        {
            open.push_back(tag->name);
        }
    }
    // Catches empty text and text that ends with elements still open.
    if (!sawRoot || !open.empty())
    {
        throw IntrospectionError("the document is not one complete <node>");
    }
    return node;
}

} // namespace mpci::tool
