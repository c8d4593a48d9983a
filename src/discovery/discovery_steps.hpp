// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "mpci.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mpci
{

/** One controller discovery found: its record and where it sits. */
struct ControllerRecord
{
    uint8_t eid = 0;
    uint16_t deviceId = 0;
    // The endpoint's PCIDevice, as the daemon gives it.
    uint8_t bus = 0;
    uint8_t device = 0;
    uint8_t function = 0;
};

/** The next D-Bus query of a discovery: a GetSubTreePaths(path, 0,
 * [interface]) of the mapper, or a Get(interface, property) of service at
 * path. */
struct DiscoveryQuery
{
    enum class Kind
    {
        paths,
        property,
    };
    Kind kind = Kind::paths;
    std::string service;
    std::string path;
    std::string interface;
    std::string property;
};

/**
 * Discovery of one vendor's controllers, one query at a time, so that a
 * blocking and an asynchronous runner make the same calls in the same order
 * and judge the answers alike. A runner asks next() for a query, makes it
 * and hands its answer to the matching accept; a failed query is answered
 * as getDedicatedPaths and getProperty answer it (the paths read so far;
 * an empty value), after the runner printed its line.
 */
class Discovery
{
  public:
    explicit Discovery(uint16_t vendorId);

    /** The query to make next; nothing once the discovery is complete. */
    std::optional<DiscoveryQuery> next() const;

    /** The answer of a paths query. */
    void acceptPaths(std::vector<std::string> paths);

    /**
     * The answer of a property query.
     * @throws std::bad_variant_access for a value of the wrong kind,
     *         std::invalid_argument / std::out_of_range ("stoi") for a
     *         number that does not parse or fit, as prepareEidList throws.
     */
    void acceptValue(const PropertyValue& value);

    /** The controllers found so far, at most MPCI_EID_TABLE_SIZE, in
     * table order. */
    const std::vector<ControllerRecord>& records() const
    {
        return found;
    }

    uint16_t vendor() const
    {
        return vendorId;
    }

    /** What the mapper listed for the endpoints and the inventory. */
    const std::vector<std::string>& endpointPaths() const
    {
        return endpoints;
    }
    const std::vector<std::string>& inventoryPaths() const
    {
        return inventory;
    }

  private:
    enum class Stage
    {
        endpointPaths,
        endpointVendor,
        endpointBus,
        endpointDevice,
        endpointFunction,
        inventoryPaths,
        deviceVendor,
        deviceId,
        deviceBus,
        deviceNumber,
        done,
    };

    struct Endpoint
    {
        uint8_t eid = 0;
        uint8_t bus = 0;
        uint8_t device = 0;
        uint8_t function = 0;
    };

    void nextEndpoint();
    void nextDevice();
    void finish();

    uint16_t vendorId;
    Stage stage = Stage::endpointPaths;
    std::vector<std::string> endpoints;
    std::vector<std::string> inventory;
    // The path the current stage reads.
    size_t index = 0;
    // What was read of the current endpoint or device so far.
    Endpoint current;
    int currentDeviceId = 0;
    uint8_t currentBusNum = 0;
    // PCIe location (bus in bits 15-8, device/function in bits 7-0).
    std::map<uint16_t, Endpoint> endpointByBdf;
    std::vector<ControllerRecord> found;
    // Qualifying devices beyond the table's five records.
    unsigned long leftOut = 0;
};

/** Writes one record of eidList as discovery writes it. */
void writeRecord(EidEntry& entry, const ControllerRecord& record,
                 uint16_t vendorId);

} // namespace mpci
