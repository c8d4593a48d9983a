// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sdbusplus/sdbus.hpp>

#include <exception>
#include <string>

namespace sdbusplus::exception
{

// A failed sd-bus step: the step's name as prefix, and the D-Bus error
// (name, message, errno) it ended with.
class SdBusError : public std::exception
{
  public:
    // From a positive errno value, as sd-bus names and describes it.
    SdBusError(int error, const char* prefix,
               SdBusInterface* intf = &sdbus_impl);
    // Takes over the error's contents and leaves it empty.
    SdBusError(sd_bus_error* error, const char* prefix,
               SdBusInterface* intf = &sdbus_impl);

    SdBusError(const SdBusError&) = delete;
    SdBusError& operator=(const SdBusError&) = delete;
    SdBusError(SdBusError&& other) noexcept;
    SdBusError& operator=(SdBusError&& other) noexcept;
    ~SdBusError() override;

    // The D-Bus error name and message; empty when sd-bus gave none.
    const char* name() const noexcept;
    const char* description() const noexcept;
    // "prefix", then ": name" and ": message" for those that are set.
    const char* what() const noexcept override;
    int get_errno() const noexcept;

  private:
    void composeText(const char* prefix);

    SdBusInterface* intf;
    sd_bus_error error{};
    std::string text;
};

} // namespace sdbusplus::exception
