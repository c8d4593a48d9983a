// SPDX-License-Identifier: Apache-2.0
#include "table_changes.hpp"

#include <cstddef>
#include <optional>

namespace mpci
{
namespace
{

// The EID takes no part, so a controller that kept its location and device ID but got another EID
// still pairs and shows as MOVED, not as REMOVED plus ADDED.
bool sameController(const ControllerRecord& a, const ControllerRecord& b)
{
    return a.bus == b.bus && a.device == b.device && a.function == b.function &&
           a.deviceId == b.deviceId;
}

MpciControllerChange changeOf(uint8_t kind, const ControllerRecord& record,
                              uint8_t previousEid)
{
    MpciControllerChange change{};
    change.change = kind;
    change.eid = record.eid;
    change.previousEid = previousEid;
    change.bus = record.bus;
    change.device = record.device;
    change.function = record.function;
    change.deviceId = record.deviceId;
    return change;
}

} // namespace

std::vector<MpciControllerChange> compareTables(
    const std::vector<ControllerRecord>& previous,
    const std::vector<ControllerRecord>& next)
{
    // For each record of the new table, its partner in the previous one.
    std::vector<std::optional<size_t>> partner(next.size());
    std::vector<bool> paired(previous.size(), false);
    for (size_t p = 0; p < previous.size(); ++p)
    {
        for (size_t n = 0; n < next.size(); ++n)
        {
            // Each new record takes at most one partner, and the break gives each previous record
            // at most one. With two alike records before and one now, the first pairs and the
            // second stays unpaired, so it is reported as REMOVED.
            if (!partner[n] && sameController(previous[p], next[n]))
            {
                partner[n] = p;
                paired[p] = true;
                break;
            }
        }
    }

    std::vector<MpciControllerChange> changes;
    for (size_t p = 0; p < previous.size(); ++p)
    {
        if (!paired[p])
        {
            changes.push_back(changeOf(MPCI_CONTROLLER_REMOVED, previous[p],
                                       previous[p].eid));
        }
    }
    for (size_t n = 0; n < next.size(); ++n)
    {
        // The partner test must come first, since an empty optional must not be dereferenced. EID
        // 10 before and 12 now give MOVED with eid 12 and previousEid 10; equal EIDs give no
        // change.
        if (partner[n] && previous[*partner[n]].eid != next[n].eid)
        {
            changes.push_back(changeOf(MPCI_CONTROLLER_MOVED, next[n],
                                       previous[*partner[n]].eid));
        }
    }
    for (size_t n = 0; n < next.size(); ++n)
    {
        if (!partner[n])
        {
            changes.push_back(
                changeOf(MPCI_CONTROLLER_ADDED, next[n], next[n].eid));
        }
    }
    return changes;
}

} // namespace mpci
