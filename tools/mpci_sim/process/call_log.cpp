// SPDX-License-Identifier: Apache-2.0
#include "process/call_log.hpp"

#include <time.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace mpci::sim
{

// Keeps the members in the order written, for people reading the log.
using json = nlohmann::ordered_json;

namespace
{

// Turns a received method call into one line of JSON. record() reads the arguments through
// readSequence(), which calls itself for containers and leaves single values to readBasic(). The
// readers pass sd-bus results upward, a negative errno meaning failure. Reading moves the
// message's read position, so record() rewinds it before it returns.
template <typename T>
int readNumber(sd_bus_message* message, char type, json& out)
{
    // sd_bus_message_read_basic() writes through an untyped pointer, so T must have exactly the
    // width that sd-bus uses for `type`; a narrower T would be overrun.
    T value{};
    int r = sd_bus_message_read_basic(message, type, &value);
    if (r > 0)
    {
        out = value;
    }
    return r;
}

int readBasic(sd_bus_message* message, char type, json& out)
{
    switch (type)
    {
        case 'y':
            return readNumber<std::uint8_t>(message, type, out);
        case 'n':
            return readNumber<std::int16_t>(message, type, out);
        case 'q':
            return readNumber<std::uint16_t>(message, type, out);
        case 'i':
        // A file descriptor is logged as its plain number. The message keeps ownership, so it must
        // not be closed here.
        case 'h':
            return readNumber<std::int32_t>(message, type, out);
        case 'u':
            return readNumber<std::uint32_t>(message, type, out);
        case 'x':
            return readNumber<std::int64_t>(message, type, out);
        case 't':
            return readNumber<std::uint64_t>(message, type, out);
        case 'd':
            return readNumber<double>(message, type, out);
        case 'b':
        {
            // sd-bus stores a boolean as an int, so reading into a C++ bool would write past it.
            int value = 0;
            int r = sd_bus_message_read_basic(message, type, &value);
            if (r > 0)
            {
                out = value != 0;
            }
            return r;
        }
        default: // 's', 'o', 'g'
        {
            // The text belongs to the message; assigning it to `out` makes a copy that outlives
            // it.
            const char* text = nullptr;
            int r = sd_bus_message_read_basic(message, type, &text);
            if (r > 0)
            {
                out = text;
            }
            return r;
        }
    }
}

// Reads the rest of the current container into `out` (an array); arrays,
// structs and dict entries become JSON arrays, a variant becomes
// {"type", "value"}.
int readSequence(sd_bus_message* message, json& out)
{
    out = json::array();
    for (;;)
    {
        char type = 0;
        const char* contents = nullptr;
        int r = sd_bus_message_peek_type(message, &type, &contents);
        // Zero marks the end of the container, or of the message at the outermost level. On an
        // error `out` keeps the items completed so far.
        if (r <= 0)
        {
            return r;
        }
        json item;
        if (type == 'a' || type == 'r' || type == 'e' || type == 'v')
        {
            r = sd_bus_message_enter_container(message, type, contents);
            if (r >= 0)
            {
                json inner;
                r = readSequence(message, inner);
                // A variant holds exactly one value, so its one-element array is unwrapped: a
                // uint32 of 7 becomes {"type": "u", "value": 7}. A dictionary {"a": 1} takes the
                // other branch and becomes [["a", 1]].
                if (type == 'v' && !inner.empty())
                {
                    item = {{"type", contents}, {"value", inner[0]}};
                }
                else
                {
                    item = std::move(inner);
                }
            }
            if (r >= 0)
            {
                // sd-bus refuses to leave a container with unread items, so this runs only after
                // the inner read got to the end.
                r = sd_bus_message_exit_container(message);
            }
        }
        else
        {
            r = readBasic(message, type, item);
        }
        if (r < 0)
        {
            return r;
        }
        out.push_back(std::move(item));
    }
}

// sd-bus returns null for a header field the message lacks, such as the optional interface of a
// method call, and a JSON string cannot be built from null.
const char* orEmpty(const char* text)
{
    return text != nullptr ? text : "";
}

} // namespace

// Mode "w" empties an existing file, so a log covers one run.
CallLog::CallLog(const std::string& file) : out(std::fopen(file.c_str(), "w"))
{
    if (out == nullptr)
    {
        throw std::runtime_error(
            "cannot open log " + file + ": " + std::strerror(errno));
    }
}

CallLog::~CallLog()
{
    std::fclose(out);
}

void CallLog::record(sd_bus_message* call, std::optional<size_t> held)
{
    json args;
    const int r = readSequence(call, args);
    // Rewinds the whole message, even after a failed read, so that whoever handles the call next
    // reads its arguments from the start.
    sd_bus_message_rewind(call, 1);
    json line = {
        {"service", orEmpty(sd_bus_message_get_destination(call))},
        {"path", orEmpty(sd_bus_message_get_path(call))},
        {"interface", orEmpty(sd_bus_message_get_interface(call))},
        {"member", orEmpty(sd_bus_message_get_member(call))},
        {"args", std::move(args)},
    };
    if (r < 0)
    {
        // "args" then holds just the arguments before the one that failed.
        line["argsError"] = std::strerror(-r);
    }
    // Tests presence, not value: a `held` of 0 is logged too.
    if (held)
    {
        line["held"] = *held;
        // When the daemon took the exchange, on the clock every process of
        // the machine shares, so that a client can time its attempts.
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Whole microseconds, the rest cut off: 12 s and 345678 ns give 12000345.
        line["atUs"] = static_cast<std::uint64_t>(now.tv_sec) * 1000000U +
                       static_cast<std::uint64_t>(now.tv_nsec) / 1000U;
    }
    const std::string text =
        line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    // `failed` is tested last so that later calls are still written after a failure; it only
    // limits the message to the first one.
    if ((std::fwrite(text.data(), 1, text.size(), out) != text.size() ||
         std::fflush(out) != 0) &&
        !failed)
    {
        failed = true;
        std::fprintf(stderr, "mpci-sim: writing the call log failed: %s\n",
                     std::strerror(errno));
    }
}

} // namespace mpci::sim
