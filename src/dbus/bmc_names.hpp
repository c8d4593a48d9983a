// SPDX-License-Identifier: Apache-2.0
#pragma once

// The D-Bus names of the BMC's services that the library calls, in one
// place. The test harness spells them again on its own, so a typo here
// fails the tests instead of passing through both.

namespace mpci::bmc
{

// The object mapper: which objects below a path carry an interface.
inline constexpr const char* mapperService = "xyz.openbmc_project.ObjectMapper";
inline constexpr const char* mapperPath = "/xyz/openbmc_project/object_mapper";
inline constexpr const char* mapperInterface =
    "xyz.openbmc_project.ObjectMapper";
inline constexpr const char* subTreePathsMethod = "GetSubTreePaths";
// Its signal that it finished reading a service that came on the bus, with
// the service's name.
inline constexpr const char* mapperPrivateInterface =
    "xyz.openbmc_project.ObjectMapper.Private";
inline constexpr const char* introspectionCompleteSignal =
    "IntrospectionComplete";

// The MCTP daemon: the endpoints it found and the payload exchange.
inline constexpr const char* mctpService = "xyz.openbmc_project.MCTP_PCIe";
inline constexpr const char* mctpPath = "/xyz/openbmc_project/mctp";
inline constexpr const char* mctpInterface = "xyz.openbmc_project.MCTP.Base";
inline constexpr const char* payloadMethod = "SendReceiveMctpMessagePayload";
// What an endpoint sends on its own, and the answer to its request.
inline constexpr const char* messageSignal = "MessageReceivedSignal";
inline constexpr const char* answerMethod = "SendMctpMessagePayload";
inline constexpr const char* endpointSubtree =
    "/xyz/openbmc_project/mctp/device";
inline constexpr const char* pciDeviceInterface =
    "xyz.openbmc_project.Inventory.Decorator.PCIDevice";
inline constexpr const char* busProperty = "Bus";
inline constexpr const char* deviceProperty = "Device";
inline constexpr const char* functionProperty = "Function";
inline constexpr const char* vendorDefinedInterface =
    "xyz.openbmc_project.MCTP.PCIVendorDefined";
inline constexpr const char* endpointVendorProperty = "VendorID";

// The SMBIOS service: the controllers' inventory records.
inline constexpr const char* smbiosService =
    "xyz.openbmc_project.Smbios.MDR_V2";
inline constexpr const char* inventoryPath = "/xyz/openbmc_project/inventory";
inline constexpr const char* inventorySubtree =
    "/xyz/openbmc_project/inventory/system/board/MainBoard";
inline constexpr const char* additionalInfoInterface =
    "xyz.openbmc_project.Inventory.Item.AdditionalInformation";
inline constexpr const char* inventoryVendorProperty = "VendorId";
inline constexpr const char* inventoryDeviceProperty = "DeviceId";
inline constexpr const char* pcieBusProperty = "PcieBusNum";
inline constexpr const char* pcieDeviceProperty = "PcieDeviceNum";

// How every service's properties are read.
inline constexpr const char* propertiesInterface =
    "org.freedesktop.DBus.Properties";
inline constexpr const char* getMethod = "Get";

// How the MCTP daemon and the SMBIOS service give all their objects at
// once, from their object managers (mctpPath, inventoryPath).
inline constexpr const char* objectManagerInterface =
    "org.freedesktop.DBus.ObjectManager";
inline constexpr const char* getManagedObjectsMethod = "GetManagedObjects";

} // namespace mpci::bmc
