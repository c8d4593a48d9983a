// SPDX-License-Identifier: Apache-2.0
#include "controllers.hpp"

#include "mpci.h"

namespace mpci::tool
{

namespace
{

// The callback is a plain function pointer, so it reports through here.
std::vector<Controller>* reported = nullptr;

int onControllersFound(uint8_t count, EidEntry* table)
{
    // Copied at once: the next registration rewrites the table.
    for (unsigned i = 0; i < count; ++i)
    {
        reported->push_back(
            {i, table[i].eid, table[i].deviceId, table[i].vendorId});
    }
    return 0;
}

} // namespace

std::vector<Controller> registerVendor(std::uint16_t vendorId)
{
    std::vector<Controller> found;
    reported = &found;
    const int status = mpci_register(vendorId, 0, onControllersFound, nullptr);
    reported = nullptr;
    if (status != MPCI_OK)
    {
        found.clear();
    }
    return found;
}

std::string modelName(std::uint16_t deviceId)
{
    const auto model = vtqxDeviceId.find(deviceId);
    return model != vtqxDeviceId.end() ? model->second : "unknown";
}

} // namespace mpci::tool
