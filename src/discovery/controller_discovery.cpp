// SPDX-License-Identifier: Apache-2.0
#include "controller_discovery.hpp"

#include "dbus/bmc_names.hpp"
#include "dbus/queries.hpp"
#include "diagnostics/diagnostics.hpp"

#include <cstdint>
#include <map>
#include <string>

namespace
{

const std::string mctpService = mpci::bmc::mctpService;
const std::string endpointSubtree = mpci::bmc::endpointSubtree;
const std::string pciDeviceInterface = mpci::bmc::pciDeviceInterface;
const std::string vendorDefinedInterface = mpci::bmc::vendorDefinedInterface;

const std::string smbiosService = mpci::bmc::smbiosService;
const std::string inventorySubtree = mpci::bmc::inventorySubtree;
const std::string additionalInfoInterface = mpci::bmc::additionalInfoInterface;

// PCIe location (bus in bits 15-8, device/function in bits 7-0) to EID.
using BdfMap = std::map<uint16_t, uint8_t>;

// strtol rules with a signed 32-bit range check; throws
// std::invalid_argument or std::out_of_range with the text "stoi".
int readNumber(const std::string& text, int base)
{
    return std::stoi(text, nullptr, base);
}

uint8_t readByte(const mpci::CallContext& calls, const std::string& service,
                 const std::string& path, const std::string& interface,
                 const std::string& property)
{
    return std::get<uint8_t>(
        mpci::readProperty(calls, service, path, interface, property));
}

std::string readText(const mpci::CallContext& calls, const std::string& service,
                     const std::string& path, const std::string& interface,
                     const std::string& property)
{
    return std::get<std::string>(
        mpci::readProperty(calls, service, path, interface, property));
}

uint8_t eidOfEndpointPath(const std::string& path)
{
    const auto slash = path.rfind('/');
    const std::string last =
        slash == std::string::npos ? path : path.substr(slash + 1);
    return static_cast<uint8_t>(readNumber(last, 10));
}

BdfMap mapEndpoints(const mpci::CallContext& calls, uint16_t vendorId)
{
    BdfMap eidByBdf;
    for (const auto& path :
         mpci::findPaths(calls, endpointSubtree, pciDeviceInterface))
    {
        const auto vendor =
            readText(calls, mctpService, path, vendorDefinedInterface,
                     mpci::bmc::endpointVendorProperty);
        if (vendor.empty() || readNumber(vendor, 16) != int{vendorId})
        {
            continue;
        }
        const uint8_t bus =
            readByte(calls, mctpService, path, pciDeviceInterface,
                     mpci::bmc::busProperty);
        const uint8_t device =
            readByte(calls, mctpService, path, pciDeviceInterface,
                     mpci::bmc::deviceProperty);
        const uint8_t function =
            readByte(calls, mctpService, path, pciDeviceInterface,
                     mpci::bmc::functionProperty);
        // Device and Function are not masked: out-of-range bits land in the
        // neighbouring fields, as the daemon's numbers would place them.
        const auto bdf =
            static_cast<uint16_t>((bus << 8) | (device << 3) | function);
        eidByBdf.insert_or_assign(bdf, eidOfEndpointPath(path));
    }
    return eidByBdf;
}

void writeEntry(EidEntry& entry, uint8_t eid, int deviceId, uint16_t vendorId)
{
    entry.eid = eid;
    entry.fixedBytes[0] = 1;
    entry.fixedBytes[1] = 0;
    entry.fixedBytes[2] = 0;
    entry.fixedBytes[3] = 0;
    entry.deviceId = static_cast<uint16_t>(deviceId);
    entry.vendorId = vendorId;
}

} // namespace

uint8_t mpci::findControllers(const CallContext& calls, uint16_t vendorId)
{
    const BdfMap eidByBdf = mapEndpoints(calls, vendorId);

    uint8_t count = 0;
    // Qualifying devices beyond the table's five records.
    unsigned long leftOut = 0;
    for (const auto& path :
         mpci::findPaths(calls, inventorySubtree, additionalInfoInterface))
    {
        const auto vendor =
            readText(calls, smbiosService, path, additionalInfoInterface,
                     mpci::bmc::inventoryVendorProperty);
        if (vendor.empty() || readNumber(vendor, 16) != int{vendorId})
        {
            continue;
        }
        const auto deviceText =
            readText(calls, smbiosService, path, additionalInfoInterface,
                     mpci::bmc::inventoryDeviceProperty);
        if (deviceText.empty())
        {
            continue;
        }
        const int deviceId = readNumber(deviceText, 16);
        if (!vtqxDeviceId.contains(deviceId))
        {
            mpci::reportUnsupportedDevice(deviceId);
            continue;
        }
        const uint8_t pcieBus =
            readByte(calls, smbiosService, path, additionalInfoInterface,
                     mpci::bmc::pcieBusProperty);
        const uint8_t pcieDevice =
            readByte(calls, smbiosService, path, additionalInfoInterface,
                     mpci::bmc::pcieDeviceProperty);
        const auto bdf = static_cast<uint16_t>((pcieBus << 8) | pcieDevice);
        const auto endpoint = eidByBdf.find(bdf);
        if (endpoint == eidByBdf.end())
        {
            continue;
        }
        if (count == MPCI_EID_TABLE_SIZE)
        {
            ++leftOut;
            continue;
        }
        writeEntry(eidList[count], endpoint->second, deviceId, vendorId);
        ++count;
    }

    if (leftOut != 0)
    {
        mpci::reportControllersLeftOut(leftOut, MPCI_EID_TABLE_SIZE);
    }
    return count;
}
