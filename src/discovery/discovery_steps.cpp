// SPDX-License-Identifier: Apache-2.0
#include "discovery_steps.hpp"

#include "dbus/bmc_names.hpp"
#include "diagnostics/diagnostics.hpp"

#include <utility>
#include <variant>

namespace mpci
{
namespace
{

// strtol rules with a signed 32-bit range check; throws
// std::invalid_argument or std::out_of_range with the text "stoi".
int readNumber(const std::string& text, int base)
{
    // Parsing stops at the first character that does not fit the base and the rest is ignored:
    // "12ab" in base 10 gives 12. In base 16 a leading 0x is optional, so "0x1B36" and "1b36" both
    // give 6966. Empty text throws, which is why acceptValue tests its texts for it first.
    return std::stoi(text, nullptr, base);
}

const std::string& textOf(const PropertyValue& value)
{
    return std::get<std::string>(value);
}

uint8_t byteOf(const PropertyValue& value)
{
    return std::get<uint8_t>(value);
}

// The EID is the decimal last segment of the object path: "/a/b/12" gives 12, and a path without a
// slash is read whole. A path ending in a slash leaves empty text, so readNumber throws.
uint8_t eidOfEndpointPath(const std::string& path)
{
    const auto slash = path.rfind('/');
    const std::string last =
        slash == std::string::npos ? path : path.substr(slash + 1);
    return static_cast<uint8_t>(readNumber(last, 10));
}

DiscoveryQuery propertyQuery(const char* service, const std::string& path,
                             const char* interface, const char* property)
{
    return {DiscoveryQuery::Kind::property, service, path, interface, property};
}

} // namespace

Discovery::Discovery(uint16_t vendorId) : vendorId(vendorId) {}

// Only reads the state, so asking twice gives the same query; acceptPaths and acceptValue are what
// move the stage on. The per-path stages index without a check because each is entered only while
// index lies inside its list.
std::optional<DiscoveryQuery> Discovery::next() const
{
    using namespace mpci::bmc;
    switch (stage)
    {
        case Stage::endpointPaths:
            return DiscoveryQuery{DiscoveryQuery::Kind::paths,
                                  {},
                                  endpointSubtree,
                                  pciDeviceInterface,
                                  {}};
        case Stage::endpointVendor:
            return propertyQuery(mctpService, endpoints[index],
                                 vendorDefinedInterface,
                                 endpointVendorProperty);
        case Stage::endpointBus:
            return propertyQuery(mctpService, endpoints[index],
                                 pciDeviceInterface, busProperty);
        case Stage::endpointDevice:
            return propertyQuery(mctpService, endpoints[index],
                                 pciDeviceInterface, deviceProperty);
        case Stage::endpointFunction:
            return propertyQuery(mctpService, endpoints[index],
                                 pciDeviceInterface, functionProperty);
        case Stage::inventoryPaths:
            return DiscoveryQuery{DiscoveryQuery::Kind::paths,
                                  {},
                                  inventorySubtree,
                                  additionalInfoInterface,
                                  {}};
        case Stage::deviceVendor:
            return propertyQuery(smbiosService, inventory[index],
                                 additionalInfoInterface,
                                 inventoryVendorProperty);
        case Stage::deviceId:
            return propertyQuery(smbiosService, inventory[index],
                                 additionalInfoInterface,
                                 inventoryDeviceProperty);
        case Stage::deviceBus:
            return propertyQuery(smbiosService, inventory[index],
                                 additionalInfoInterface, pcieBusProperty);
        case Stage::deviceNumber:
            return propertyQuery(smbiosService, inventory[index],
                                 additionalInfoInterface, pcieDeviceProperty);
        case Stage::done:
            break;
    }
    return std::nullopt;
}

// Both lists share index, so it returns to 0 with each new list. Without endpoints the inventory
// is still queried, though no device can then match; without inventory the discovery is complete.
// An answer handed in at any other stage is dropped.
void Discovery::acceptPaths(std::vector<std::string> paths)
{
    if (stage == Stage::endpointPaths)
    {
        endpoints = std::move(paths);
        index = 0;
        stage = endpoints.empty() ? Stage::inventoryPaths
                                  : Stage::endpointVendor;
    }
    else if (stage == Stage::inventoryPaths)
    {
        inventory = std::move(paths);
        index = 0;
        if (inventory.empty())
        {
            finish();
        }
        else
        {
            stage = Stage::deviceVendor;
        }
    }
}

void Discovery::nextEndpoint()
{
    ++index;
    stage = index < endpoints.size() ? Stage::endpointVendor
                                     : Stage::inventoryPaths;
}

void Discovery::nextDevice()
{
    ++index;
    if (index < inventory.size())
    {
        stage = Stage::deviceVendor;
    }
    else
    {
        finish();
    }
}

// The devices that did not fit are reported once, here, because their total is known only after
// the whole inventory was walked.
void Discovery::finish()
{
    stage = Stage::done;
    if (leftOut != 0)
    {
        reportControllersLeftOut(leftOut, MPCI_EID_TABLE_SIZE);
    }
}

// Each answer is judged by the stage next() built its query from, so answers must come in the
// order of the queries. A value of the wrong kind or an unparsable number throws before the stage
// moves, so next() would still name the same query.
void Discovery::acceptValue(const PropertyValue& value)
{
    switch (stage)
    {
        case Stage::endpointVendor:
        {
            const auto& vendor = textOf(value);
            // The empty test comes first: a failed query is answered with an empty value, and it
            // skips this endpoint instead of throwing. The comparison is made in int, so "11B36"
            // does not match vendor 0x1B36 by its low 16 bits.
            if (vendor.empty() || readNumber(vendor, 16) != int{vendorId})
            {
                nextEndpoint();
                return;
            }
            current = {};
            stage = Stage::endpointBus;
            return;
        }
        case Stage::endpointBus:
            current.bus = byteOf(value);
            stage = Stage::endpointDevice;
            return;
        case Stage::endpointDevice:
            current.device = byteOf(value);
            stage = Stage::endpointFunction;
            return;
        case Stage::endpointFunction:
        {
            current.function = byteOf(value);
            // Device and Function are not masked: out-of-range bits land in
            // the neighbouring fields, as the daemon's numbers would place
            // them.
            const auto bdf = static_cast<uint16_t>(
                (current.bus << 8) | (current.device << 3) | current.function);
            current.eid = eidOfEndpointPath(endpoints[index]);
            // Bus 3, device 2, function 1 give the key 0x0300 | 0x10 | 0x01 = 0x0311. When two
            // endpoints share a location, the one listed last wins.
            endpointByBdf.insert_or_assign(bdf, current);
            nextEndpoint();
            return;
        }
        case Stage::deviceVendor:
        {
            const auto& vendor = textOf(value);
            if (vendor.empty() || readNumber(vendor, 16) != int{vendorId})
            {
                nextDevice();
                return;
            }
            stage = Stage::deviceId;
            return;
        }
        case Stage::deviceId:
        {
            const auto& deviceText = textOf(value);
            if (deviceText.empty())
            {
                nextDevice();
                return;
            }
            currentDeviceId = readNumber(deviceText, 16);
            if (!vtqxDeviceId.contains(currentDeviceId))
            {
                reportUnsupportedDevice(currentDeviceId);
                nextDevice();
                return;
            }
            stage = Stage::deviceBus;
            return;
        }
        case Stage::deviceBus:
            currentBusNum = byteOf(value);
            stage = Stage::deviceNumber;
            return;
        case Stage::deviceNumber:
        {
            // This byte goes into the key unshifted, so a match relies on it already packing the
            // device in bits 7-3 and the function in bits 2-0: bus 3 with 0x11 gives 0x0311, the
            // key of device 2, function 1.
            const uint8_t pcieDevice = byteOf(value);
            const auto bdf =
                static_cast<uint16_t>((currentBusNum << 8) | pcieDevice);
            const auto endpoint = endpointByBdf.find(bdf);
            if (endpoint != endpointByBdf.end())
            {
                // A full table does not end the walk; further matches are only counted, for finish
                // to report.
                if (found.size() == MPCI_EID_TABLE_SIZE)
                {
                    ++leftOut;
                }
                else
                {
                    // The EID and location come from the endpoint, the device ID from the
                    // inventory. The endpoint stays in the map, so two inventory entries at one
                    // location make two records.
                    const Endpoint& at = endpoint->second;
                    found.push_back(
                        {at.eid, static_cast<uint16_t>(currentDeviceId), at.bus,
                         at.device, at.function});
                }
            }
            nextDevice();
            return;
        }
        default:
            return;
    }
}

void writeRecord(EidEntry& entry, const ControllerRecord& record,
                 uint16_t vendorId)
{
    entry.eid = record.eid;
    entry.fixedBytes[0] = 1;
    entry.fixedBytes[1] = 0;
    entry.fixedBytes[2] = 0;
    entry.fixedBytes[3] = 0;
    entry.deviceId = record.deviceId;
    entry.vendorId = vendorId;
}

} // namespace mpci
