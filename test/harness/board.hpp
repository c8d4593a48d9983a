// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <string>

namespace mpci::test
{

using nlohmann::json;

inline constexpr auto mapperService = "xyz.openbmc_project.ObjectMapper";
inline constexpr auto mctpService = "xyz.openbmc_project.MCTP_PCIe";
inline constexpr auto smbiosService = "xyz.openbmc_project.Smbios.MDR_V2";
inline constexpr auto endpointSubtree = "/xyz/openbmc_project/mctp/device";
inline constexpr auto inventorySubtree =
    "/xyz/openbmc_project/inventory/system/board/MainBoard";
inline constexpr auto pciDeviceInterface =
    "xyz.openbmc_project.Inventory.Decorator.PCIDevice";
inline constexpr auto vendorDefinedInterface =
    "xyz.openbmc_project.MCTP.PCIVendorDefined";
inline constexpr auto additionalInfoInterface =
    "xyz.openbmc_project.Inventory.Item.AdditionalInformation";

/** A property of D-Bus type `type` holding `value`. */
inline json typed(const std::string& type, json value)
{
    return {{"type", type}, {"value", std::move(value)}};
}
inline json text(const std::string& value)
{
    return typed("s", value);
}
inline json byte(int value)
{
    return typed("y", value);
}
/** A property whose Get gets an error reply. */
inline json failing(
    const std::string& name = "org.freedesktop.DBus.Error.Failed",
    const std::string& message = "read failed")
{
    return {{"error", name}, {"message", message}};
}
/** A property the object does not have. */
inline const json missing = nullptr;

inline std::string hexText(unsigned value)
{
    char buf[16];
    std::snprintf(buf, sizeof(buf), "0x%x", value);
    return buf;
}

inline std::string endpointPath(int eid)
{
    return std::string(endpointSubtree) + "/" + std::to_string(eid);
}

inline std::string devicePath(const std::string& name)
{
    return std::string(inventorySubtree) + "/" + name;
}

/** Builds a simulator fixture: endpoints, inventory devices and faults. */
class Board
{
  public:
    /** An MCTP endpoint object at any path, each property given as is. */
    Board& endpointAt(const std::string& path, const json& vendor,
                      const json& bus, const json& device, const json& function)
    {
        json pci = json::object();
        put(pci, "Bus", bus);
        put(pci, "Device", device);
        put(pci, "Function", function);
        json vendorIface = json::object();
        put(vendorIface, "VendorID", vendor);
        fixture["objects"].push_back(
            {{"service", mctpService},
             {"path", path},
             {"interfaces",
              {{pciDeviceInterface, pci},
               {vendorDefinedInterface, vendorIface}}}});
        return *this;
    }

    /** A well-formed endpoint with the daemon's usual "0x..." vendor text. */
    Board& endpoint(int eid, unsigned vendor, int bus, int device, int function)
    {
        return endpointAt(endpointPath(eid), text(hexText(vendor)), byte(bus),
                          byte(device), byte(function));
    }

    /** An inventory device below MainBoard, each property given as is. */
    Board& deviceAt(const std::string& name, const json& vendor,
                    const json& deviceId, const json& busNum,
                    const json& deviceNum)
    {
        json info = json::object();
        put(info, "VendorId", vendor);
        put(info, "DeviceId", deviceId);
        put(info, "PcieBusNum", busNum);
        put(info, "PcieDeviceNum", deviceNum);
        fixture["objects"].push_back(
            {{"service", smbiosService},
             {"path", devicePath(name)},
             {"interfaces", {{additionalInfoInterface, info}}}});
        return *this;
    }

    /** A well-formed inventory device; deviceNum holds device and function. */
    Board& device(const std::string& name, unsigned vendor, unsigned deviceId,
                  int busNum, int deviceNum)
    {
        return deviceAt(name, text(hexText(vendor)), text(hexText(deviceId)),
                        byte(busNum), byte(deviceNum));
    }

    Board& absent(const std::string& service)
    {
        fixture["absent"].push_back(service);
        return *this;
    }

    Board& mapperFault(const std::string& subtree, json fault)
    {
        fixture["mapper"]["faults"][subtree] = std::move(fault);
        return *this;
    }

    /** Behaviour no real BMC shows (the fixture's "unreal" settings). */
    Board& unreal(const std::string& setting, json value)
    {
        fixture["unreal"][setting] = std::move(value);
        return *this;
    }

    Board& mctpEndpoint(int eid, json behaviour)
    {
        fixture["mctp"]["endpoints"][std::to_string(eid)] =
            std::move(behaviour);
        return *this;
    }

    // The SMBIOS service publishes the board itself, as a real one does, so
    // the mapper knows the inventory subtree also with no device below it.
    json fixture = {
        {"objects",
         {{{"service", smbiosService},
           {"path", inventorySubtree},
           {"interfaces",
            {{"xyz.openbmc_project.Inventory.Item.Board", json::object()}}}}}},
        {"absent", json::array()}};

  private:
    static void put(json& iface, const char* name, const json& value)
    {
        if (!value.is_null())
        {
            iface[name] = value;
        }
    }
};

} // namespace mpci::test
