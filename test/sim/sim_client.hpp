// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "board.hpp" // the service names

#include <systemd/sd-bus.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace mpci::test
{

// mpci-sim's control interface.
inline constexpr const char* controlService = "org.mpci.Sim";
inline constexpr const char* controlPath = "/org/mpci/Sim";
inline constexpr const char* controlInterface = "org.mpci.Sim.Control";

// The outcome of one method call: the reply's arguments as JSON (numbers,
// strings, arrays; a variant as {"type", "value"}), or the error.
struct CallResult
{
    std::string error; // empty on success
    std::string message;
    nlohmann::json args = nlohmann::json::array();

    bool ok() const
    {
        return error.empty();
    }
};

// A plain sd-bus connection of the simulator tests to the private bus, or
// to the bus at `address`.
class SimClient
{
  public:
    SimClient();
    explicit SimClient(const std::string& address);
    ~SimClient();
    SimClient(const SimClient&) = delete;
    SimClient& operator=(const SimClient&) = delete;

    sd_bus* get() const;

    using Append = std::function<int(sd_bus_message*)>;
    CallResult call(const char* service, const char* path,
                    const char* interface, const char* member,
                    const Append& append, std::uint64_t timeoutUs = 0);

    CallResult getProperty(const std::string& service, const std::string& path,
                           const std::string& interface,
                           const std::string& property);
    CallResult subTreePaths(const std::string& subtree, std::int32_t depth,
                            const std::vector<std::string>& interfaces);
    CallResult sendPayload(std::uint8_t eid,
                           const std::vector<std::uint8_t>& payload,
                           std::uint16_t timeout = 100);
    // A call of the simulator's control interface.
    CallResult control(const char* member, const Append& append);
    // The unique name that owns `name`, "" when none does.
    std::string ownerOf(const std::string& name);

  private:
    sd_bus* bus = nullptr;
};

// The arguments of `message` from its current position, as in CallResult:
// dictionaries as [key, value] pairs, so that a key's type is checked too.
nlohmann::json messageArgs(sd_bus_message* message);

} // namespace mpci::test
