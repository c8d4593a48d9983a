// SPDX-License-Identifier: Apache-2.0
// Fuzzes the watch's bulk answers: the input makes an arbitrary board, the
// objects two GetManagedObjects replies would give (valid object paths
// below, at and beside the subtrees, with and without each interface,
// properties of either alternative or missing, any texts), and discovery
// runs twice on it: once with each query answered as the mapper and Get
// answer it (every object strictly below the subtree with the interface,
// in byte order, no repeats; the property's value, or the empty string
// where the object lacks it), once with BulkAnswers. Both must end alike:
// the same records, the same paths, the same way out.
#include "mpci.h"

#include "dbus/bmc_names.hpp"
#include "discovery/bulk_answers.hpp"
#include "discovery/discovery_steps.hpp"
#include "fuzz_input.hpp"
#include "quiet_streams.hpp"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace mpci::fuzz
{
namespace
{

struct Board
{
    ManagedObjects services[discoveredServices];
};

std::string pathText(FuzzInput& in, DiscoveredService service)
{
    std::string subtree = service == DiscoveredService::mctp
                              ? bmc::endpointSubtree
                              : bmc::inventorySubtree;
    switch (in.byte() % 6)
    {
        case 0:
            return subtree + "/" + std::to_string(in.byte());
        case 1:
            return subtree + "/" + in.text(12);
        case 2:
            return subtree;
        case 3:
            return subtree + "x/" + std::to_string(in.byte());
        case 4:
            return subtree + "/" + std::to_string(in.byte() % 4) + "/" +
                   std::to_string(in.byte() % 4);
        default:
            return in.text(48);
    }
}

PropertyValue valueOf(FuzzInput& in)
{
    static const char* const texts[] = {"0x1000", "0x10e2", "0X5d", "17",
                                        "",       "zz",     "0xe6", "-1"};
    if (in.byte() % 2 == 0)
    {
        return uint8_t{in.byte()};
    }
    const uint8_t pick = in.byte();
    return pick < 0xC0 ? std::string(texts[pick % 8]) : in.text(16);
}

Board makeBoard(FuzzInput& in)
{
    static const char* const names[] = {
        bmc::busProperty,
        bmc::deviceProperty,
        bmc::functionProperty,
        bmc::endpointVendorProperty,
        bmc::inventoryVendorProperty,
        bmc::inventoryDeviceProperty,
        bmc::pcieBusProperty,
        bmc::pcieDeviceProperty};
    Board board;
    for (size_t s = 0; s < discoveredServices; ++s)
    {
        const auto service = static_cast<DiscoveredService>(s);
        const size_t wanted = wantedInterfaces(service).size();
        const size_t count = in.byte() % 12;
        for (size_t i = 0; i < count && !in.empty(); ++i)
        {
            // A reply's paths are of type "o": sd-bus lets no other text
            // through, so neither does the board.
            const std::string path = pathText(in, service);
            if (sd_bus_object_path_is_valid(path.c_str()) <= 0)
            {
                continue;
            }
            ManagedObject& object = board.services[s][path];
            object.interfaces |= in.byte() & ((1u << wanted) - 1u);
            const size_t properties = in.byte() % 8;
            for (size_t p = 0; p < properties; ++p)
            {
                const auto interface = static_cast<uint8_t>(in.byte() % wanted);
                std::string name = names[in.byte() % 8];
                const bool known = std::any_of(
                    object.properties.begin(), object.properties.end(),
                    [&](const ManagedObject::Property& had) {
                    return had.interface == interface && had.name == name;
                    });
                // One value a property, as a service has it.
                if (!known)
                {
                    object.properties.push_back(
                        {interface, std::move(name), valueOf(in)});
                }
            }
        }
    }
    return board;
}

// What the mapper and Get give for the same objects, found the long way.
void answerAsTheMapper(const Board& board, Discovery& discovery,
                       const DiscoveryQuery& query)
{
    for (size_t s = 0; s < discoveredServices; ++s)
    {
        const auto service = static_cast<DiscoveredService>(s);
        const WantedInterfaces& wanted = wantedInterfaces(service);
        const auto index =
            std::find(wanted.begin(), wanted.end(), query.interface) -
            wanted.begin();
        if (query.kind == DiscoveryQuery::Kind::paths)
        {
            const bool ours = query.path == (service == DiscoveredService::mctp
                                                 ? bmc::endpointSubtree
                                                 : bmc::inventorySubtree);
            if (!ours)
            {
                continue;
            }
            std::vector<std::string> paths;
            for (const auto& [path, object] : board.services[s])
            {
                if (path.size() > query.path.size() + 1 &&
                    path.compare(0, query.path.size(), query.path) == 0 &&
                    path[query.path.size()] == '/' &&
                    (object.interfaces & (1u << index)) != 0)
                {
                    paths.push_back(path);
                }
            }
            std::sort(paths.begin(), paths.end());
            paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
            discovery.acceptPaths(std::move(paths));
            return;
        }
        if (query.service != serviceName(service))
        {
            continue;
        }
        PropertyValue value;
        const auto object = board.services[s].find(query.path);
        if (object != board.services[s].end())
        {
            for (const auto& property : object->second.properties)
            {
                if (property.interface == index &&
                    property.name == query.property)
                {
                    value = property.value;
                }
            }
        }
        discovery.acceptValue(value);
        return;
    }
    std::abort(); // discovery asked what no service serves
}

struct Ending
{
    // 0: done; 1: bad_variant_access; 2: invalid_argument; 3: out_of_range.
    int way = 0;
    std::vector<ControllerRecord> records;
    std::vector<std::string> endpoints;
    std::vector<std::string> inventory;
};

template <typename Answer>
Ending run(Answer&& answer)
{
    Ending ending;
    Discovery discovery(0x1000);
    try
    {
        while (const auto query = discovery.next())
        {
            answer(discovery, *query);
        }
    }
    catch (const std::bad_variant_access&)
    {
        ending.way = 1;
    }
    catch (const std::invalid_argument&)
    {
        ending.way = 2;
    }
    catch (const std::out_of_range&)
    {
        ending.way = 3;
    }
    ending.records = discovery.records();
    ending.endpoints = discovery.endpointPaths();
    ending.inventory = discovery.inventoryPaths();
    return ending;
}

bool same(const Ending& a, const Ending& b)
{
    if (a.way != b.way || a.endpoints != b.endpoints ||
        a.inventory != b.inventory || a.records.size() != b.records.size())
    {
        return false;
    }
    for (size_t i = 0; i < a.records.size(); ++i)
    {
        const auto& x = a.records[i];
        const auto& y = b.records[i];
        if (x.eid != y.eid || x.deviceId != y.deviceId || x.bus != y.bus ||
            x.device != y.device || x.function != y.function)
        {
            return false;
        }
    }
    return true;
}

} // namespace
} // namespace mpci::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    mpci::fuzz::discardCerr();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace mpci;
    using namespace mpci::fuzz;
    FuzzInput in(data, size);
    const Board board = makeBoard(in);
    const Ending mapper = run([&](Discovery& d, const DiscoveryQuery& q) {
        answerAsTheMapper(board, d, q);
    });
    BulkAnswers bulk;
    for (size_t s = 0; s < discoveredServices; ++s)
    {
        bulk.set(static_cast<DiscoveredService>(s), board.services[s]);
    }
    const Ending read = run([&](Discovery& d, const DiscoveryQuery& q) {
        if (!bulk.answer(d, q))
        {
            std::abort();
        }
    });
    if (!same(mapper, read))
    {
        std::abort();
    }
    return 0;
}
