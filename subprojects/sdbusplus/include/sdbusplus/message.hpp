// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sdbusplus/exception.hpp>
#include <sdbusplus/sdbus.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace sdbusplus
{
namespace message
{
namespace details
{

// A D-Bus signature spelled at compile time, NUL-terminated in value.
template <char... C>
struct signature
{
    static constexpr char value[] = {C..., '\0'};
};

// The signature of each C++ type the binding carries; other types do not
// compile.
template <typename T>
struct type_id;

template <>
struct type_id<uint8_t> : signature<'y'>
{};
template <>
struct type_id<uint16_t> : signature<'q'>
{};
template <>
struct type_id<int32_t> : signature<'i'>
{};
template <>
struct type_id<std::string> : signature<'s'>
{};

template <char... C>
signature<'a', C...> arrayOf(signature<C...>);

template <typename T>
struct type_id<std::vector<T>> : decltype(arrayOf(type_id<T>{}))
{};

// Numbers of one fixed size, which sd-bus moves as whole arrays.
template <typename T>
concept fixed_number = std::same_as<T, uint8_t> || std::same_as<T, uint16_t> ||
    std::same_as<T, int32_t>;

} // namespace details

class message
{
  public:
    // Adopts the caller's reference.
    message(sd_bus_message* m, SdBusInterface* intf, std::false_type) noexcept :
        msg(m), intf(intf)
    {}

    message(const message& other) : msg(other.msg), intf(other.intf)
    {
        if (msg != nullptr)
        {
            intf->sd_bus_message_ref(msg);
        }
    }

    message(message&& other) noexcept :
        msg(std::exchange(other.msg, nullptr)), intf(other.intf)
    {}

    message& operator=(const message& other)
    {
        return *this = message(other);
    }

    message& operator=(message&& other) noexcept
    {
        std::swap(msg, other.msg);
        std::swap(intf, other.intf);
        return *this;
    }

    // Always the real sd-bus: a message made through a mock is a null
    // pointer, which sd_bus_message_unref accepts.
    ~message()
    {
        ::sd_bus_message_unref(msg);
    }

    sd_bus_message* get() noexcept
    {
        return msg;
    }

    // Appends each argument by its C++ type. Result codes are ignored: a
    // message that could not be built fails when it is sent.
    template <typename... Args>
    void append(const Args&... args)
    {
        (appendOne(args), ...);
    }

    // Reads each argument by its C++ type; throws SdBusError naming the
    // sd-bus step that failed.
    template <typename... Args>
    void read(Args&... args)
    {
        (readOne(args), ...);
    }

  private:
    void appendOne(const char* s)
    {
        intf->sd_bus_message_append_basic(msg, 's', s);
    }

    void appendOne(const std::string& s)
    {
        appendOne(s.c_str());
    }

    template <details::fixed_number T>
    void appendOne(T v)
    {
        intf->sd_bus_message_append_basic(msg, details::type_id<T>::value[0],
                                          &v);
    }

    template <details::fixed_number T>
    void appendOne(const std::vector<T>& v)
    {
        intf->sd_bus_message_append_array(msg, details::type_id<T>::value[0],
                                          v.data(), v.size() * sizeof(T));
    }

    template <typename T>
    requires(!details::fixed_number<T>) void appendOne(const std::vector<T>& v)
    {
        intf->sd_bus_message_open_container(msg, 'a',
                                            details::type_id<T>::value);
        for (const auto& element : v)
        {
            appendOne(element);
        }
        intf->sd_bus_message_close_container(msg);
    }

    static void check(int r, const char* step)
    {
        if (r < 0)
        {
            throw exception::SdBusError(-r, step);
        }
    }

    void readOne(std::string& s)
    {
        const char* p = nullptr;
        int r = intf->sd_bus_message_read_basic(msg, 's', &p);
        check(r, "sd_bus_message_read_basic string");
        // 0 is the end of the message: nothing was read.
        if (r > 0)
        {
            s = p;
        }
    }

    template <details::fixed_number T>
    void readOne(T& v)
    {
        check(intf->sd_bus_message_read_basic(
                  msg, details::type_id<T>::value[0], &v),
              "sd_bus_message_read_basic fundamental");
    }

    // Appends to v, like the element-by-element form below.
    template <details::fixed_number T>
    void readOne(std::vector<T>& v)
    {
        const void* p = nullptr;
        size_t size = 0;
        check(intf->sd_bus_message_read_array(
                  msg, details::type_id<T>::value[0], &p, &size),
              "sd_bus_message_read_array");
        const size_t count = size / sizeof(T);
        if (count > 0)
        {
            const size_t old = v.size();
            v.resize(old + count);
            std::memcpy(v.data() + old, p, count * sizeof(T));
        }
    }

    // Each element goes into v as soon as it is read, so a failure part-way
    // leaves the caller the elements before it.
    template <typename T>
    requires(!details::fixed_number<T>) void readOne(std::vector<T>& v)
    {
        check(intf->sd_bus_message_enter_container(msg, 'a',
                                                   details::type_id<T>::value),
              "sd_bus_message_enter_container emplace_back_container");
        for (;;)
        {
            int r = intf->sd_bus_message_at_end(msg, false);
            check(r, "sd_bus_message_at_end emplace_back_container");
            if (r > 0)
            {
                break;
            }
            T element{};
            readOne(element);
            v.emplace_back(std::move(element));
        }
        check(intf->sd_bus_message_exit_container(msg),
              "sd_bus_message_exit_container emplace_back_container");
    }

    // The first alternative whose type the variant holds is read; a type no
    // alternative matches is skipped and leaves a default-constructed variant.
    template <typename... T>
    void readOne(std::variant<T...>& v)
    {
        if (!readFirstMatch(v, std::index_sequence_for<T...>{}))
        {
            check(intf->sd_bus_message_skip(msg, "v"),
                  "sd_bus_message_skip variant");
            v = std::variant<T...>{};
        }
    }

    template <typename V, size_t... I>
    bool readFirstMatch(V& v, std::index_sequence<I...>)
    {
        return (readIfMatches<I>(v) || ...);
    }

    template <size_t I, typename V>
    bool readIfMatches(V& v)
    {
        using T = std::variant_alternative_t<I, V>;
        const char* contents = details::type_id<T>::value;
        int r = intf->sd_bus_message_verify_type(msg, 'v', contents);
        check(r, "sd_bus_message_verify_type variant");
        if (r == 0)
        {
            return false;
        }
        check(intf->sd_bus_message_enter_container(msg, 'v', contents),
              "sd_bus_message_enter_container variant");
        T value{};
        readOne(value);
        check(intf->sd_bus_message_exit_container(msg),
              "sd_bus_message_exit_container variant");
        v.template emplace<I>(std::move(value));
        return true;
    }

    sd_bus_message* msg;
    SdBusInterface* intf;
};

} // namespace message

using message_t = message::message;

} // namespace sdbusplus
