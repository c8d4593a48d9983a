// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "mpci.h"

#include <systemd/sd-bus.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace mpci::test
{

/** Gives the library a connection to the test bus, as a registration does,
 * without running discovery. */
inline void connectLibrary()
{
    // The object is made with this program's copy of the binding, which is
    // destroyed before the library's globals at exit: release it first.
    static const bool releasedAtExit = std::atexit([] { ::bus.reset(); }) == 0;
    (void)releasedAtExit;
    ::bus.reset();
    sd_bus* conn = nullptr;
    sd_bus_default(&conn);
    ::bus = std::make_unique<sdbusplus::bus_t>(conn, std::false_type{});
}

/** The sd-bus connection `bus` holds. The binding keeps its own pointer
 * protected; a message made on the connection (never sent) names it. */
inline sd_bus* libraryBus()
{
    if (!::bus)
    {
        return nullptr;
    }
    auto probe =
        ::bus->new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus.Peer", "Ping");
    return sd_bus_message_get_bus(probe.get());
}

/** The unique name of `conn` on its bus; empty for none (a null or closed
 * connection). */
inline std::string uniqueNameOf(sd_bus* conn)
{
    const char* name = nullptr;
    return conn != nullptr && sd_bus_get_unique_name(conn, &name) >= 0
               ? name
               : "";
}

/** A command for `eid`: `reqLen` bytes of `request` in, at most `capacity`
 * bytes out into `buffer`; the reserved fields zero. */
inline VTQPCIeCmd commandFor(uint8_t eid, const uint8_t* request,
                             uint16_t reqLen, uint8_t* buffer,
                             uint16_t capacity, uint16_t methodParam = 0)
{
    VTQPCIeCmd cmd{};
    cmd.eid = eid;
    cmd.reqLen = reqLen;
    cmd.reqData = request;
    cmd.respLen = capacity;
    cmd.respData = buffer;
    cmd.methodParam = methodParam;
    return cmd;
}

inline void clearTable()
{
    std::memset(static_cast<void*>(eidList), 0, sizeof(eidList));
}

/** The 110 bytes of eidList as hex, one record (44 digits) per line. */
inline std::string tableHex()
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(eidList);
    std::string out;
    for (size_t i = 0; i < sizeof(eidList); ++i)
    {
        char buf[3];
        std::snprintf(buf, sizeof(buf), "%02x", bytes[i]);
        out += buf;
        if (i % sizeof(EidEntry) == sizeof(EidEntry) - 1)
        {
            out += '\n';
        }
    }
    return out;
}

/** The hex line one discovered record must have. */
inline std::string recordHex(uint8_t eid, uint16_t deviceId, uint16_t vendorId)
{
    char buf[64];
    std::snprintf(
        buf, sizeof(buf),
        "%02x000000"
        "01000000"
        "00000000"
        "%02x%02x"
        "%02x%02x0000"
        "00000000\n",
        eid, deviceId & 0xff, deviceId >> 8, vendorId & 0xff, vendorId >> 8);
    return buf;
}

inline const std::string zeroRecordHex = std::string(44, '0') + "\n";

/** One logged simulator call, short: "Get <path> <property>",
 * "GetSubTreePaths <subtree>" or "<member> <args>". */
inline std::string describeCall(const nlohmann::json& call)
{
    const auto member = call.at("member").get<std::string>();
    const auto& args = call.at("args");
    if (member == "Get")
    {
        return "Get " + call.at("path").get<std::string>() + " " +
               args.at(1).get<std::string>();
    }
    if (member == "GetSubTreePaths")
    {
        return "GetSubTreePaths " + args.at(0).get<std::string>();
    }
    if (member == "GetManagedObjects")
    {
        return "GetManagedObjects " + call.at("path").get<std::string>();
    }
    return member + " " + args.dump();
}

inline std::vector<std::string> describeCalls(
    const std::vector<nlohmann::json>& calls)
{
    std::vector<std::string> out;
    out.reserve(calls.size());
    for (const auto& call : calls)
    {
        out.push_back(describeCall(call));
    }
    return out;
}

} // namespace mpci::test
