// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <systemd/sd-bus.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace mpci::tool
{

// The bus could not be reached, or was lost during the capture; what()
// names the failing step.
class BusFailure : public std::runtime_error
{
  public:
    using std::runtime_error::runtime_error;
};

// A method call's answer: its arguments as typed values, or the error.
// clang-tidy follows a throw inside nlohmann::json's members into the
// implicit ones here, which only move and destroy it.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct CallResult
{
    std::optional<std::string> errorName;
    std::optional<std::string> errorMessage;
    // Typed values (see readTypedValue); null when the reply holds a value
    // the fixture format cannot express, with `unsupported` saying which.
    nlohmann::json args;
    std::string unsupported;

    bool failed() const
    {
        return errorName.has_value();
    }
    bool failedWith(const char* name) const
    {
        return errorName && *errorName == name;
    }
};

// A connection of its own to the bus, for reading what the BMC's services
// answer; plain sd-bus, so that no library state is involved.
class CaptureBus
{
  public:
    // The system bus, or the bus at `address`. Throws BusFailure.
    explicit CaptureBus(const std::optional<std::string>& address);
    ~CaptureBus();
    CaptureBus(const CaptureBus&) = delete;
    CaptureBus& operator=(const CaptureBus&) = delete;

    using Arguments = std::function<int(sd_bus_message*)>;

    // One method call; `append` adds its arguments. An error reply is a
    // result; losing the connection throws BusFailure.
    CallResult call(const std::string& service, const std::string& path,
                    const char* interface, const char* member,
                    const Arguments& append = {});

    // Whether `name` has an owner on the bus now.
    bool hasOwner(const std::string& name);

  private:
    sd_bus* bus = nullptr;
};

} // namespace mpci::tool
