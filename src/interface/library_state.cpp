// SPDX-License-Identifier: Apache-2.0
#include "mpci.h"

#include "init_order.hpp"

EidEntry eidList[MPCI_EID_TABLE_SIZE] = {};

RecvReqCallback MCTP_RecvReq = nullptr;

std::unique_ptr<sdbusplus::bus_t> bus
    __attribute__((init_priority(MPCI_INIT_PRIORITY_CONNECTION)));
