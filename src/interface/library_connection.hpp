// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "mpci.h"

#include <systemd/sd-bus.h>

namespace mpci
{

/** The connection `bus` holds; null while no registration has opened one. */
inline sd_bus* libraryConnection()
{
    return ::bus ? ::bus->get() : nullptr;
}

} // namespace mpci
