// SPDX-License-Identifier: Apache-2.0
// The exported queries and discovery: the lock, then the work one room down.
#include "dbus/queries.hpp"

#include "mpci.h"

#include "connection_state.hpp"
#include "diagnostics/diagnostics.hpp"
#include "discovery/controller_discovery.hpp"
#include "library_lock.hpp"

#include <utility>

PropertyValue getProperty(const std::string& service, const std::string& path,
                          const std::string& interface,
                          const std::string& property)
{
    const auto lock = mpci::lockLibrary();
    auto outcome = mpci::readProperty(mpci::libraryCalls(), service, path,
                                      interface, property);
    if (!outcome)
    {
        mpci::reportPropertyFailure(path, outcome.failure().error);
        return {};
    }
    return std::move(outcome.value());
}

std::vector<std::string> getDedicatedPaths(const std::string& subtree,
                                           const std::string& interface)
{
    const auto lock = mpci::lockLibrary();
    auto outcome = mpci::findPaths(mpci::libraryCalls(), subtree, interface);
    if (!outcome)
    {
        mpci::reportPathQueryFailure(outcome.failure().failure.error);
        return std::move(outcome.failure().readBeforeIt);
    }
    return std::move(outcome.value());
}

uint8_t prepareEidList(uint16_t vendorId)
{
    const auto lock = mpci::lockLibrary();
    return mpci::findControllers(mpci::libraryCalls(), mpci::libraryWatch(),
                                 vendorId, mpci::DiscoveryFor::caller);
}
