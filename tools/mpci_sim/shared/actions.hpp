// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "fixture/timeline.hpp"

#include <stdexcept>
#include <string>

namespace mpci::sim
{

// Error names of the control interface beyond the standard InvalidArgs.
inline constexpr const char* invalidArgsError =
    "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr const char* notServedError = "org.mpci.Sim.Error.NotServed";
inline constexpr const char* existsError = "org.mpci.Sim.Error.Exists";
inline constexpr const char* notFoundError = "org.mpci.Sim.Error.NotFound";
inline constexpr const char* busyError = "org.mpci.Sim.Error.Busy";
inline constexpr const char* failedError = "org.mpci.Sim.Error.Failed";

// A run-time change that cannot be made; the control call answers it as
// the D-Bus error `name` with what() as its text.
class ControlError : public std::runtime_error
{
  public:
    ControlError(std::string name, const std::string& message) :
        std::runtime_error(message), name(std::move(name))
    {}

    std::string name;
};

// Makes one run-time change as a real service would, with the signals it
// emits; throws ControlError.
class Actions
{
  public:
    Actions() = default;
    virtual ~Actions() = default;
    Actions(const Actions&) = delete;
    Actions& operator=(const Actions&) = delete;
    virtual void perform(const Action& action) = 0;
};

} // namespace mpci::sim
