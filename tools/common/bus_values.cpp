// SPDX-License-Identifier: Apache-2.0
#include "bus_values.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace mpci
{

using nlohmann::json;

namespace
{

// Turns the contents of an sd-bus message into JSON by walking it once from its current read
// position. A Reader peeks at the next type, which leaves the position alone, then reads a basic
// value or enters a container and calls itself for the members. Reading moves the message's
// position, so the order of calls decides what comes next, and a value read once isn't returned
// again without a rewind. Negative sd-bus results become exceptions, and an exception leaves the
// message partly read, possibly inside a container.
void check(int r, const char* step)
{
    if (r < 0)
    {
        throw std::runtime_error(std::string(step) + ": " + std::strerror(-r));
    }
}

// sd-bus writes straight into number, so T must have exactly the width that the type code
// prescribes.
template <typename T>
T readNumber(sd_bus_message* message, char type)
{
    T number{};
    check(sd_bus_message_read_basic(message, type, &number),
          "sd_bus_message_read_basic");
    return number;
}

json readBasic(sd_bus_message* message, char type)
{
    switch (type)
    {
        case 'y':
            return readNumber<std::uint8_t>(message, type);
        case 'b':
            // sd-bus stores a boolean as a four-byte int; reading into a bool would write past it.
            return readNumber<int>(message, type) != 0;
        case 'n':
            return readNumber<std::int16_t>(message, type);
        case 'q':
            return readNumber<std::uint16_t>(message, type);
        case 'i':
            return readNumber<std::int32_t>(message, type);
        case 'u':
            return readNumber<std::uint32_t>(message, type);
        case 'x':
            return readNumber<std::int64_t>(message, type);
        case 't':
            return readNumber<std::uint64_t>(message, type);
        case 'd':
        {
            const double real = readNumber<double>(message, type);
            // JSON has no notation for NaN or infinity, so such a double is refused rather than
            // altered.
            if (!std::isfinite(real))
            {
                throw UnsupportedValue("a double that is not finite");
            }
            return real;
        }
        case 's':
        case 'o':
        case 'g':
        {
            const char* text = nullptr;
            check(sd_bus_message_read_basic(message, type, &text),
                  "sd_bus_message_read_basic");
            // The text belongs to the message; the conversion to json copies it, so the result can
            // outlive the message.
            return text;
        }
        case 'h':
            throw UnsupportedValue("a unix file descriptor (h)");
        default:
            throw std::runtime_error(
                "unknown D-Bus type code " + std::string(1, type));
    }
}

// A dictionary key as the fixture writes it: JSON object keys are text.
std::string keyText(const json& key, char type)
{
    if (type == 'd')
    {
        throw UnsupportedValue("a dictionary with double keys");
    }
    if (key.is_string())
    {
        return key.get<std::string>();
    }
    return key.dump(); // integers in decimal, true/false
}

void enter(sd_bus_message* message, char type, const char* contents)
{
    check(sd_bus_message_enter_container(message, type, contents),
          "sd_bus_message_enter_container");
}

// sd-bus refuses to leave a container that still has unread members, so callers first read until
// peek returns false, or read the fixed contents of a variant or dictionary entry.
void leave(sd_bus_message* message)
{
    check(sd_bus_message_exit_container(message),
          "sd_bus_message_exit_container");
}

// The next value inside the current container; false at its end.
bool peek(sd_bus_message* message, char& type, const char*& contents)
{
    // The result is positive for a value, 0 at the end and negative on failure. Checking it first
    // keeps a failure from passing as the end.
    const int r = sd_bus_message_peek_type(message, &type, &contents);
    check(r, "sd_bus_message_peek_type");
    return r > 0;
}

// Rebuilds the full signature from the split form that peeking gives: 'a' with "{sv}" becomes
// "a{sv}", and 'r' with "su" becomes "(su)". Other types, a variant included, are their own
// one-letter signature.
std::string signatureOf(char type, const char* contents)
{
    switch (type)
    {
        case 'a':
            return std::string("a") + contents;
        case 'r':
            return std::string("(") + contents + ")";
        default:
            return std::string(1, type);
    }
}

// Reads values of one message, writing dictionaries one way throughout.
class Reader
{
  public:
    Reader(sd_bus_message* message, Dictionaries dictionaries) :
        message(message), dictionaries(dictionaries)
    {}

    json typedValue()
    {
        char type = 0;
        const char* contents = nullptr;
        if (!peek(message, type, contents))
        {
            throw std::runtime_error("a value was expected, the message ended");
        }
        // Built before readValue, because contents points to text held by the message, which
        // nested peeks can replace.
        const std::string signature = signatureOf(type, contents);
        json value = readValue(type, contents);
        return {{"type", signature}, {"value", std::move(value)}};
    }

    // Expects type and contents from a peek at the current position. The value comes back without
    // its signature, except that a variant goes through typedValue, since its inner type can't be
    // told from the outer signature: a variant holding the uint32 5 gives {"type": "u", "value":
    // 5}.
    json readValue(char type, const char* contents)
    {
        switch (type)
        {
            case 'a':
                return readArray(contents);
            case 'r':
            {
                enter(message, 'r', contents);
                json members = json::array();
                char inner = 0;
                const char* innerContents = nullptr;
                while (peek(message, inner, innerContents))
                {
                    members.push_back(readValue(inner, innerContents));
                }
                leave(message);
                return members;
            }
            case 'v':
            {
                enter(message, 'v', contents);
                json value = typedValue();
                leave(message);
                return value;
            }
            default:
                return readBasic(message, type);
        }
    }

  private:
    json readArray(const char* contents)
    {
        enter(message, 'a', contents);
        // Decided from the element signature, not from an element, so an empty dictionary still
        // becomes {} when objects are asked for.
        const bool dictionary = contents[0] == '{';
        const bool asObject = dictionary &&
                              dictionaries == Dictionaries::asObjects;
        json items = asObject ? json::object() : json::array();
        char type = 0;
        const char* inner = nullptr;
        while (peek(message, type, inner))
        {
            if (dictionary)
            {
                enter(message, 'e', inner);
                char keyType = 0;
                const char* keyContents = nullptr;
                peek(message, keyType, keyContents);
                json key = readBasic(message, keyType);
                // Done only for objects, so a dictionary with finite double keys can still be read
                // as pairs.
                const std::string text =
                    asObject ? keyText(key, keyType) : std::string();
                char valueType = 0;
                const char* valueContents = nullptr;
                peek(message, valueType, valueContents);
                json value = readValue(valueType, valueContents);
                if (asObject)
                {
                    // A repeated key replaces the earlier value here, while the pair form below
                    // keeps both entries in message order.
                    items[text] = std::move(value);
                }
                else
                {
                    items.push_back(
                        json::array({std::move(key), std::move(value)}));
                }
                leave(message);
            }
            else
            {
                items.push_back(readValue(type, inner));
            }
        }
        leave(message);
        return items;
    }

    sd_bus_message* message;
    Dictionaries dictionaries;
};

} // namespace

json readTypedValue(sd_bus_message* message, Dictionaries dictionaries)
{
    return Reader(message, dictionaries).typedValue();
}

// Reads from the current position to the end, giving one type and value pair per argument: "a" and
// the uint32 5 give [{"type": "s", "value": "a"}, {"type": "u", "value": 5}]. With nothing left to
// read it returns an empty array.
json readArguments(sd_bus_message* message)
{
    json args = json::array();
    char type = 0;
    const char* contents = nullptr;
    while (peek(message, type, contents))
    {
        args.push_back(readTypedValue(message));
    }
    return args;
}

// The same walk without the outer signatures, so those two arguments give ["a", 5]; variants keep
// their inner type.
json readArgumentValues(sd_bus_message* message, Dictionaries dictionaries)
{
    Reader reader(message, dictionaries);
    json args = json::array();
    char type = 0;
    const char* contents = nullptr;
    while (peek(message, type, contents))
    {
        args.push_back(reader.readValue(type, contents));
    }
    return args;
}

} // namespace mpci
