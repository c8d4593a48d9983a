// SPDX-License-Identifier: Apache-2.0
// Fuzzes discovery's step machine, as both runners drive it: the input
// answers each query it asks. It chooses the vendor, how many paths each
// mapper reply has and their texts, where a query fails (a path query then
// answers with the paths read so far, a property read with the empty
// string, as the runners answer them), which alternative each property
// holds and its value. Discovery must end with its records or one of its
// documented errors; each record is a supported model of the vendor at a
// location an endpoint of the vendor reported, the table holds at most
// five, and writing them touches only the table's own fields.
#include "mpci.h"

#include "discovery/discovery_steps.hpp"
#include "fuzz_input.hpp"
#include "quiet_streams.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

namespace mpci::fuzz
{
namespace
{

constexpr uint8_t sentinel = 0xA5;

// The zero choice is always the well-formed one that matches, so an input
// of zeros finds a controller and the fuzzer varies from there.
class Answers
{
  public:
    Answers(FuzzInput& in, uint16_t vendorId) : in(in), vendorId(vendorId) {}

    // The mapper's answer: a few paths (more than the table holds at 6 or
    // 7), now and then a long reply; a failure ends the list early.
    std::vector<std::string> paths()
    {
        std::vector<std::string> listed;
        if (in.fails())
        {
            return listed; // the call failed
        }
        const uint8_t n = in.byte();
        const size_t count = n >= 0xF8 ? 64 : (n + 1) % 8;
        while (listed.size() < count && !in.fails())
        {
            listed.push_back(pathText());
        }
        return listed;
    }

    PropertyValue value(const std::string& property)
    {
        if (in.fails())
        {
            return {}; // the read failed
        }
        // The property's own alternative, the other one, a D-Bus type of
        // neither (which reads as the empty string), or its own again.
        const bool byteProperty =
            property == "Bus" || property == "Device" ||
            property == "Function" || property == "PcieBusNum" ||
            property == "PcieDeviceNum";
        const char natural = byteProperty ? 'y' : 's';
        const char other = byteProperty ? 's' : 'y';
        const char types[] = {natural, other, 'u', natural};
        switch (types[in.byte() % 4])
        {
            case 'y':
                return in.byte();
            case 's':
                return valueText(property == "DeviceId");
            default:
                return {};
        }
    }

  private:
    std::string pathText()
    {
        const std::string endpoints = "/xyz/openbmc_project/mctp/device/";
        switch (in.byte() % 4)
        {
            case 0:
                return endpoints + std::to_string(in.byte());
            case 1:
                return endpoints + in.text(24);
            case 2:
                return "/xyz/openbmc_project/inventory/system/board/"
                       "MainBoard/card" +
                       std::to_string(in.byte());
            default:
                return in.text(48);
        }
    }

    std::string valueText(bool deviceId)
    {
        static const char* const models[] = {"0x10e2", "5d", "0xE6", "0017",
                                             "0X10E6"};
        char hex[16];
        switch (in.byte() % 4)
        {
            case 0:
                if (deviceId)
                {
                    return models[in.byte() % 5];
                }
                // The vendor, or one that differs in the bits chosen.
                std::snprintf(hex, sizeof(hex), "0x%x",
                              unsigned{vendorId} ^ in.number16());
                return hex;
            case 1:
                std::snprintf(hex, sizeof(hex), "%X", unsigned{in.number16()});
                return hex;
            case 2:
                return std::to_string(static_cast<int32_t>(in.number32()));
            default:
                return in.text(32);
        }
    }

    FuzzInput& in;
    uint16_t vendorId;
};

using Location = std::tuple<uint8_t, uint8_t, uint8_t>;

// The locations of the endpoints whose Bus, Device and Function were read:
// only those of the vendor's endpoints are.
class EndpointLocations
{
  public:
    void answered(const DiscoveryQuery& query, const PropertyValue& value)
    {
        if (query.service != "xyz.openbmc_project.MCTP_PCIe" ||
            !std::holds_alternative<uint8_t>(value))
        {
            return;
        }
        const uint8_t byte = std::get<uint8_t>(value);
        if (query.property == "Bus")
        {
            bus = byte;
        }
        else if (query.property == "Device")
        {
            device = byte;
        }
        else if (query.property == "Function")
        {
            seen.insert({bus, device, byte});
        }
    }

    bool contains(const ControllerRecord& r) const
    {
        return seen.contains({r.bus, r.device, r.function});
    }

  private:
    uint8_t bus = 0;
    uint8_t device = 0;
    std::set<Location> seen;
};

// Table records are written whole, from record 0 on, and nothing else is.
void checkTable(const std::vector<ControllerRecord>& records, uint16_t vendorId)
{
    EidEntry table[MPCI_EID_TABLE_SIZE];
    std::memset(static_cast<void*>(table), sentinel, sizeof(table));
    for (size_t i = 0; i < records.size(); ++i)
    {
        writeRecord(table[i], records[i], vendorId);
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(table);
    for (size_t i = 0; i < MPCI_EID_TABLE_SIZE; ++i)
    {
        const uint8_t* record = bytes + i * sizeof(EidEntry);
        for (size_t off : {1, 2, 3, 8, 9, 10, 11, 18, 19, 20, 21})
        {
            if (record[off] != sentinel)
            {
                std::abort(); // a reserved byte was written
            }
        }
        const EidEntry& e = table[i];
        const bool written =
            e.fixedBytes[0] == 1 && e.fixedBytes[1] == 0 &&
            e.fixedBytes[2] == 0 && e.fixedBytes[3] == 0 &&
            e.vendorId == vendorId && e.eid == records[i].eid &&
            e.deviceId == records[i].deviceId;
        if (i < records.size() && !written)
        {
            std::abort();
        }
    }
}

void run(FuzzInput& in, uint16_t vendorId)
{
    Answers answers(in, vendorId);
    EndpointLocations locations;
    Discovery discovery(vendorId);
    // Two path queries and at most four reads per path listed.
    size_t queries = 0;
    while (const auto query = discovery.next())
    {
        if (++queries > 2 + 4 * (discovery.endpointPaths().size() +
                                 discovery.inventoryPaths().size()))
        {
            std::abort(); // it asks for more than there is
        }
        if (query->kind == DiscoveryQuery::Kind::paths)
        {
            discovery.acceptPaths(answers.paths());
            continue;
        }
        const PropertyValue value = answers.value(query->property);
        locations.answered(*query, value);
        discovery.acceptValue(value);
    }

    const auto& records = discovery.records();
    if (records.size() > MPCI_EID_TABLE_SIZE)
    {
        std::abort();
    }
    for (const auto& record : records)
    {
        if (!vtqxDeviceId.contains(record.deviceId) ||
            !locations.contains(record))
        {
            std::abort();
        }
    }
    checkTable(records, vendorId);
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
    using namespace mpci::fuzz;
    FuzzInput in(data, size);
    const uint16_t vendorId = in.number16();
    try
    {
        run(in, vendorId);
    }
    // The documented ways out of discovery; anything else escapes and
    // ends the run.
    catch (const std::bad_variant_access&)
    {}
    catch (const std::invalid_argument&)
    {}
    catch (const std::out_of_range&)
    {}
    return 0;
}
