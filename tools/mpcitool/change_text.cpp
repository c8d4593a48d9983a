// SPDX-License-Identifier: Apache-2.0
#include "change_text.hpp"

#include "controllers.hpp"
#include "format.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace mpci::tool
{

namespace
{

// Renders a controller change either as one line of text or as a JSON object. Both take the kind,
// location, hex id and model name from the same helpers, so the two forms agree. The time is
// passed in as a string, which timestampNow() can supply in UTC.
std::string changeName(std::uint8_t change)
{
    switch (change)
    {
        case MPCI_CONTROLLER_ADDED:
            return "added";
        case MPCI_CONTROLLER_REMOVED:
            return "removed";
        case MPCI_CONTROLLER_MOVED:
            return "moved";
        default:
            // Never sent today; printed rather than hidden should a later
            // library add a kind.
            return "change " + std::to_string(change);
    }
}

// As lspci writes it: bus:device.function, "02:00.0".
std::string location(const MpciControllerChange& change)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%02x:%02x.%x", unsigned{change.bus},
                  unsigned{change.device}, unsigned{change.function});
    return text;
}

} // namespace

std::string timestampNow()
{
    // Seconds and milliseconds come from one clock reading; two readings could fall on either side
    // of a second.
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                            now.time_since_epoch())
                            .count() %
                        1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    const std::size_t length =
        std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &utc);
    // strftime() returned 19, the length up to the seconds, so this overwrites its terminator: 7
    // ms after 12:00:00 ends in "12:00:00.007Z".
    std::snprintf(text + length, sizeof(text) - length, ".%03dZ",
                  static_cast<int>(millis));
    return text;
}

std::string changeLine(const std::string& when,
                       const MpciControllerChange& change)
{
    std::string eid = "EID " + std::to_string(change.eid);
    // Only a move shows both ids: from 9 to 12 it reads "EID 9 -> 12", other kinds just the
    // current one.
    if (change.change == MPCI_CONTROLLER_MOVED)
    {
        eid = "EID " + std::to_string(change.previousEid) + " -> " +
              std::to_string(change.eid);
    }
    return when + " " + changeName(change.change) + " " + eid + " at " +
           location(change) + ", device " + hexId(change.deviceId) + " (" +
           modelName(change.deviceId) + ")";
}

nlohmann::ordered_json changeJson(const std::string& when,
                                  const MpciControllerChange& change)
{
    // previousEid is written for every kind, not just moves. The bus is a plain number here but
    // hex inside location: 59 appears there as "3b".
    return {{"time", when},
            {"change", changeName(change.change)},
            {"eid", change.eid},
            {"previousEid", change.previousEid},
            {"location", location(change)},
            {"bus", change.bus},
            {"device", change.device},
            {"function", change.function},
            {"deviceId", hexId(change.deviceId)},
            {"model", modelName(change.deviceId)}};
}

} // namespace mpci::tool
