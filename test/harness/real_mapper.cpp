// SPDX-License-Identifier: Apache-2.0
#include "real_mapper.hpp"

#include "child_process.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#ifndef MPCI_MAPPERX
#error "MPCI_MAPPERX must name where scripts/build-mapperx puts mapperx"
#endif

namespace mpci::test
{

// Locates the mapperx program and runs it as a child for the lifetime of a RealMapper.
// mapperxPath() prefers a non-empty MPCI_MAPPERX from the environment over the path compiled in,
// and both the check in mapperxBuilt() and the spawn go through it. The constructor has no step
// that waits for the mapper to appear on the bus.
std::string mapperxPath()
{
    const char* path = std::getenv("MPCI_MAPPERX");
    return path != nullptr && *path != '\0' ? path : MPCI_MAPPERX;
}

bool mapperxBuilt()
{
    if (::access(mapperxPath().c_str(), X_OK) == 0)
    {
        return true;
    }
    std::printf("mapperx is not built (%s): run scripts/build-mapperx, "
                "or set MPCI_MAPPERX\n",
                mapperxPath().c_str());
    return false;
}

RealMapper::RealMapper(const std::string& address,
                       const std::filesystem::path& log)
{
    const int out = openForChild(log);
    try
    {
        // It takes its bus from the environment only.
        pid = spawnChild({"/usr/bin/env", "DBUS_STARTER_BUS_TYPE=system",
                          "DBUS_SYSTEM_BUS_ADDRESS=" + address, mapperxPath()},
                         {{out, 1}, {out, 2}});
    }
    catch (...)
    {
        ::close(out);
        throw;
    }
    ::close(out);
}

RealMapper::~RealMapper()
{
    // Reached only after a successful spawn, because a constructor that throws gets no destructor
    // call.
    stopChild(pid, SIGTERM, std::chrono::seconds(10));
}

} // namespace mpci::test
