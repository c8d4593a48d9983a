// SPDX-License-Identifier: Apache-2.0
#include "mpci.h"

#include "interface/init_order.hpp"

// The explicit priority builds this map before same-module statics without one; being const, it
// needs find() or at().
const std::map<int, std::string> vtqxDeviceId
    __attribute__((init_priority(MPCI_INIT_PRIORITY_CATALOGUE))) = {
        {0x0017, "RXC540"}, {0x005D, "RXC210"},  {0x00E6, "RXC320A"},
        {0x10E2, "RXC430"}, {0x10E6, "RXC320B"},
};
