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

inline constexpr std::string_view serviceName(Service service)
{
    return serviceNames[static_cast<std::size_t>(service)];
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
