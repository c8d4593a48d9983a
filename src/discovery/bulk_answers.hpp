// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "dbus/managed_objects.hpp"
#include "discovery_steps.hpp"

#include <array>
#include <cstddef>
#include <optional>

namespace mpci
{

/** The services discovery reads, in the order of its subtrees: the MCTP
 * daemon's endpoints, the SMBIOS service's inventory. */
enum class DiscoveredService : size_t
{
    mctp,
    smbios,
};
inline constexpr size_t discoveredServices = 2;

/** What the reader of a service's GetManagedObjects keeps: the interfaces
 * discovery lists and reads of that service. */
const WantedInterfaces& wantedInterfaces(DiscoveredService service);

/** The service and path of a service's object manager. */
const char* serviceName(DiscoveredService service);
const char* objectManagerPath(DiscoveredService service);

/**
 * The answers of discovery's queries taken from each service's
 * GetManagedObjects instead of the mapper and Get: the paths the mapper
 * would list (the objects below the subtree with the interface, in byte
 * order) and the properties Get would read. A property the object lacks,
 * or holds with another type, is answered as a failed Get is, with the
 * empty value, and prints nothing.
 */
class BulkAnswers
{
  public:
    /** The objects read of `service`; a service without any is asked
     * property by property. */
    void set(DiscoveredService service, ManagedObjects objects);

    bool has(DiscoveredService service) const
    {
        return read[static_cast<size_t>(service)].has_value();
    }

    /**
     * Answers `query` into `discovery` when its service was read.
     * @return whether it did.
     * @throws as Discovery::acceptValue.
     */
    bool answer(Discovery& discovery, const DiscoveryQuery& query) const;

  private:
    std::array<std::optional<ManagedObjects>, discoveredServices> read;
};

} // namespace mpci
