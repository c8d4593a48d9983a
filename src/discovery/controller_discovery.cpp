// SPDX-License-Identifier: Apache-2.0
// The blocking runner of discovery, as a registration makes it.
#include "controller_discovery.hpp"

#include "controller_watch.hpp"
#include "dbus/queries.hpp"
#include "discovery_steps.hpp"
#include "query_answers.hpp"

#include <cstddef>
#include <cstdint>

// Asks, answers and writes in one loop: each answer is fed back into the discovery before its next
// query is drawn. If an answer throws, the rows already in eidList stay, but the watch is not told
// and keeps its previous comparison base.
uint8_t mpci::findControllers(const CallContext& calls, WatchState& watch,
                              uint16_t vendorId, DiscoveryFor purpose)
{
    Discovery discovery(vendorId);
    // Records are written as they are found: those before an error stay.
    size_t written = 0;
    while (const auto query = discovery.next())
    {
        if (query->kind == DiscoveryQuery::Kind::paths)
        {
            answerPaths(discovery,
                        findPaths(calls, query->path, query->interface));
        }
        else
        {
            answerValue(discovery, *query,
                        readProperty(calls, query->service, query->path,
                                     query->interface, query->property));
        }
        const auto& records = discovery.records();
        // `written` carries over between queries, so only new records are written: with 2 written
        // and 3 found, just index 2 goes out.
        for (; written < records.size(); ++written)
        {
            writeRecord(eidList[written], records[written], vendorId);
        }
    }
    if (purpose == DiscoveryFor::registration)
    {
        rememberRegistration(watch, vendorId, discovery.records());
    }
    else
    {
        // May leave the watch unchanged when a registration chose another vendor, although eidList
        // already holds this table.
        rememberTable(watch, vendorId, discovery.records());
    }
    return static_cast<uint8_t>(discovery.records().size());
}
