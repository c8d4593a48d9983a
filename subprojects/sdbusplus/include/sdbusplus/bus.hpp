// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sdbusplus/exception.hpp>
#include <sdbusplus/message.hpp>
#include <sdbusplus/sdbus.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

namespace sdbusplus
{
namespace bus
{

class bus
{
  public:
    // Takes a new reference.
    bus(sd_bus* b, SdBusInterface* intf) : handle(b, release{intf, false})
    {
        if (b != nullptr)
        {
            intf->sd_bus_ref(b);
            get_unique_name();
        }
    }

    explicit bus(sd_bus* b) : bus(b, &sdbus_impl) {}

    // Adopts the caller's reference. It is held before get_unique_name()
    // runs, so it is released even when that throws.
    bus(sd_bus* b, std::false_type) : handle(b, release{&sdbus_impl, false})
    {
        if (b != nullptr)
        {
            get_unique_name();
        }
    }

    bus(const bus&) = delete;
    bus& operator=(const bus&) = delete;
    bus(bus&&) noexcept = default;
    bus& operator=(bus&&) noexcept = default;
    ~bus() = default;

    // Close the connection on release, for one this object alone uses;
    // otherwise release only drops the reference, so buses that share the
    // thread's default connection can go in either order.
    void set_should_close(bool shouldClose)
    {
        handle.get_deleter().shouldClose = shouldClose;
    }

    // A null name (no connection) throws std::logic_error from std::string.
    std::string get_unique_name()
    {
        const char* unique = nullptr;
        intf()->sd_bus_get_unique_name(handle.get(), &unique);
        return std::string(unique);
    }

    message_t new_method_call(const char* service, const char* path,
                              const char* interface, const char* member)
    {
        sd_bus_message* m = nullptr;
        int r = intf()->sd_bus_message_new_method_call(
            handle.get(), &m, service, path, interface, member);
        if (r < 0)
        {
            throw exception::SdBusError(-r, "sd_bus_message_new_method_call");
        }
        return message_t(m, intf(), std::false_type{});
    }

    // timeout_us 0 is sd-bus's default method-call timeout.
    message_t call(message_t& m, uint64_t timeout_us = 0)
    {
        sd_bus_error error{};
        sd_bus_message* reply = nullptr;
        int r = intf()->sd_bus_call(handle.get(), m.get(), timeout_us, &error,
                                    &reply);
        if (r < 0)
        {
            throw exception::SdBusError(&error, "sd_bus_call");
        }
        return message_t(reply, intf(), std::false_type{});
    }

    sd_bus* get() noexcept
    {
        return handle.get();
    }

  private:
    struct release
    {
        SdBusInterface* intf;
        bool shouldClose;

        void operator()(sd_bus* b) const
        {
            if (shouldClose)
            {
                intf->sd_bus_flush_close_unref(b);
            }
            else
            {
                intf->sd_bus_unref(b);
            }
        }
    };

    SdBusInterface* intf() const noexcept
    {
        return handle.get_deleter().intf;
    }

    std::unique_ptr<sd_bus, release> handle;
};

} // namespace bus

using bus_t = bus::bus;

} // namespace sdbusplus
