// SPDX-License-Identifier: Apache-2.0
// A C++ consumer built without the binding's headers: the public header
// must still compile, and the catalogue and table must be reachable.
#include "mpci.h"

#include <cstdio>

#ifdef MPCI_HAVE_SDBUSPLUS
#error "this consumer must be built without the binding's headers"
#endif

int main()
{
    if (vtqxDeviceId.size() != 5 || vtqxDeviceId.at(0x10E2) != "RXC430")
    {
        std::puts("catalogue not as documented");
        return 1;
    }
    for (const auto& entry : eidList)
    {
        if (entry.eid != 0 || entry.vendorId != 0)
        {
            std::puts("table not zero at load");
            return 1;
        }
    }
    return mpci_unregister();
}
