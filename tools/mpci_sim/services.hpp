// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "bmc_names.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace mpci::sim
{

// The three BMC services the simulator can stand in for.
enum class Service : std::size_t
{
    mapper,
    mctp,
    smbios,
};

inline constexpr std::size_t serviceCount = 3;

inline constexpr std::array<std::string_view, serviceCount> serviceNames = {
    bmc::mapperService,
    bmc::mctpService,
    bmc::smbiosService,
};

using bmc::inventoryPath;
using bmc::mapperInterface;
using bmc::mapperPath;
using bmc::mctpInterface;
using bmc::mctpPath;
using bmc::objectManagerInterface;
using bmc::propertiesInterface;

// The simulator's own control service (see docs/fixture-format.md): not a
// BMC service, so its name is of another namespace.
inline constexpr std::string_view controlName = "org.mpci.Sim";
inline constexpr std::string_view controlPath = "/org/mpci/Sim";
inline constexpr std::string_view controlInterface = "org.mpci.Sim.Control";

inline constexpr std::string_view serviceName(Service service)
{
    return serviceNames[static_cast<std::size_t>(service)];
}

// Where a service's object manager is, whose InterfacesAdded and
// InterfacesRemoved announce its objects; empty for the mapper, which has
// none of its own to announce.
inline constexpr std::string_view objectManagerPath(Service service)
{
    switch (service)
    {
        case Service::mctp:
            return mctpPath;
        case Service::smbios:
            return inventoryPath;
        case Service::mapper:
            break;
    }
    return {};
}

inline std::optional<Service> serviceByName(std::string_view name)
{
    for (std::size_t i = 0; i < serviceCount; ++i)
    {
        if (serviceNames[i] == name)
        {
            return static_cast<Service>(i);
        }
    }
    return std::nullopt;
}

} // namespace mpci::sim
