// SPDX-License-Identifier: Apache-2.0
#include "bulk_answers.hpp"

#include "dbus/bmc_names.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mpci
{
namespace
{

// Where a query's answer lies: its service, and the index of its interface
// in that service's wanted list.
struct Source
{
    DiscoveredService service;
    // Also the bit number tested in an object's interfaces mask, and the number a stored property
    // carries for its interface.
    uint8_t interface;
};

// Tries the services in turn. A paths query is matched by its subtree, a property query by its
// service name, and the interface must then be in that service's wanted list. With no match the
// result is empty and BulkAnswers::answer declines the query.
std::optional<Source> sourceOf(const DiscoveryQuery& query)
{
    for (size_t s = 0; s < discoveredServices; ++s)
    {
        const auto service = static_cast<DiscoveredService>(s);
        const bool same =
            query.kind == DiscoveryQuery::Kind::paths
                ? query.path == (service == DiscoveredService::mctp
                                     ? bmc::endpointSubtree
                                     : bmc::inventorySubtree)
                : query.service == serviceName(service);
        if (!same)
        {
            continue;
        }
        const WantedInterfaces& wanted = wantedInterfaces(service);
        for (size_t i = 0; i < wanted.size(); ++i)
        {
            if (wanted[i] == query.interface)
            {
                return Source{service, static_cast<uint8_t>(i)};
            }
        }
    }
    return std::nullopt;
}

// The mapper's GetSubTreePaths(subtree, 0, [interface]) of these objects:
// every object strictly below the subtree that has the interface.
std::vector<std::string> pathsBelow(const ManagedObjects& objects,
                                    const std::string& subtree,
                                    uint8_t interface)
{
    std::vector<std::string> paths;
    // The trailing slash keeps out the subtree itself and siblings that merely share its prefix:
    // for "/a/b" the key "/a/b/c" matches, while "/a/b" and "/a/bc" do not.
    const std::string below = subtree + "/";
    // The map is ordered by path, so the matching objects are neighbours and the scan can stop at
    // the first key without the prefix.
    for (auto at = objects.lower_bound(below);
         at != objects.end() && at->first.starts_with(below); ++at)
    {
        // The shift binds before the mask: with interfaces 0b10, index 1 gives 1 and the path is
        // listed, index 0 gives 0 and it is skipped.
        if ((at->second.interfaces >> interface & 1u) != 0)
        {
            paths.push_back(at->first);
        }
    }
    return paths;
}

// Null when either the object or the property is missing. Otherwise the pointer leads into
// `objects` and is valid only as long as that entry is.
const PropertyValue* valueOf(const ManagedObjects& objects,
                             const DiscoveryQuery& query, uint8_t interface)
{
    const auto object = objects.find(query.path);
    if (object == objects.end())
    {
        return nullptr;
    }
    for (const auto& property : object->second.properties)
    {
        // The name alone is not enough, as two interfaces of one object may use the same property
        // name.
        if (property.interface == interface && property.name == query.property)
        {
            return &property.value;
        }
    }
    return nullptr;
}

} // namespace

const WantedInterfaces& wantedInterfaces(DiscoveredService service)
{
    // The order matters: sourceOf turns a position in this list into the index that is compared
    // with the stored objects.
    static const WantedInterfaces endpoint{bmc::pciDeviceInterface,
                                           bmc::vendorDefinedInterface};
    static const WantedInterfaces inventory{bmc::additionalInfoInterface};
    return service == DiscoveredService::mctp ? endpoint : inventory;
}

const char* serviceName(DiscoveredService service)
{
    return service == DiscoveredService::mctp ? bmc::mctpService
                                              : bmc::smbiosService;
}

const char* objectManagerPath(DiscoveredService service)
{
    return service == DiscoveredService::mctp ? bmc::mctpPath
                                              : bmc::inventoryPath;
}

void BulkAnswers::set(DiscoveredService service, ManagedObjects objects)
{
    // Even an empty map makes has() true, so paths queries of that service are then answered with
    // an empty list instead of a call.
    read[static_cast<size_t>(service)] = std::move(objects);
}

bool BulkAnswers::answer(Discovery& discovery,
                         const DiscoveryQuery& query) const
{
    const auto source = sourceOf(query);
    // Returning before `discovery` is touched lets AsyncDiscovery send the same query as a call.
    if (!source || !has(source->service))
    {
        return false;
    }
    const ManagedObjects& objects = *read[static_cast<size_t>(source->service)];
    if (query.kind == DiscoveryQuery::Kind::paths)
    {
        discovery.acceptPaths(
            pathsBelow(objects, query.path, source->interface));
        return true;
    }
    const PropertyValue* value = valueOf(objects, query, source->interface);
    // A missing value still counts as answered, so no Get follows for it.
    discovery.acceptValue(value != nullptr ? *value : PropertyValue{});
    return true;
}

} // namespace mpci
