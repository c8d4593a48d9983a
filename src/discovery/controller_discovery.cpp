// SPDX-License-Identifier: Apache-2.0
// The blocking runner of discovery, as a registration makes it.
#include "mpci.h"

#include "controller_watch.hpp"
#include "discovery_steps.hpp"
#include "interface/library_lock.hpp"

#include <cstddef>
#include <cstdint>

uint8_t prepareEidList(uint16_t vendorId)
{
    const auto lock = mpci::lockLibrary();
    mpci::Discovery discovery(vendorId);
    // Records are written as they are found: those before an error stay.
    size_t written = 0;
    while (const auto query = discovery.next())
    {
        if (query->kind == mpci::DiscoveryQuery::Kind::paths)
        {
            discovery.acceptPaths(
                getDedicatedPaths(query->path, query->interface));
        }
        else
        {
            discovery.acceptValue(
                getProperty(query->service, query->path, query->interface,
                            query->property));
        }
        const auto& records = discovery.records();
        for (; written < records.size(); ++written)
        {
            mpci::writeRecord(eidList[written], records[written], vendorId);
        }
    }
    mpci::rememberTable(vendorId, discovery.records());
    return static_cast<uint8_t>(discovery.records().size());
}
