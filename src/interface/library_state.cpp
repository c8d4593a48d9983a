// SPDX-License-Identifier: Apache-2.0
#include "mpci.h"

#include "init_order.hpp"

EidEntry eidList[MPCI_EID_TABLE_SIZE] = {};

// Registration sets this only after ctrlFound returns, so a send made inside ctrlFound still meets
// the previous callback, or null the first time.
RecvReqCallback MCTP_RecvReq = nullptr;

std::unique_ptr<sdbusplus::bus_t> bus
    __attribute__((init_priority(MPCI_INIT_PRIORITY_CONNECTION)));

const std::map<int, std::string> vtqxDeviceId
    __attribute__((init_priority(MPCI_INIT_PRIORITY_CATALOGUE))) = {
        {0x0017, "RXC540"}, {0x005D, "RXC210"},  {0x00E6, "RXC320A"},
        {0x10E2, "RXC430"}, {0x10E6, "RXC320B"},
};
