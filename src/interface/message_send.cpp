// SPDX-License-Identifier: Apache-2.0
#include "mpci.h"

#include <algorithm>
#include <cstdio>

extern "C" int mpci_send_msg(uint8_t eid, const uint8_t* reqData,
                             uint32_t reqLen, uint8_t* respData,
                             uint32_t* respLen, uint32_t attempts)
{
    if (respData == nullptr)
    {
        return MPCI_SEND_FAILED;
    }
    // The exchange carries 16-bit lengths: never send a request cut short.
    if (reqLen > MPCI_MAX_PAYLOAD)
    {
        *respLen = 0;
        return MPCI_SEND_FAILED;
    }
    const auto capacity =
        static_cast<uint16_t>(std::min(*respLen, MPCI_MAX_PAYLOAD));

    try
    {
        // The counter has attempts' type, so it reaches any count without
        // wrapping round; the loop makes one attempt even for 0.
        uint32_t attempt = 0;
        do
        {
            VTQPCIeCmd cmd{};
            cmd.eid = eid;
            cmd.reservedB = 22;
            cmd.reservedC = 0;
            cmd.reqLen = static_cast<uint16_t>(reqLen);
            cmd.reqData = reqData;
            cmd.respLen = capacity;
            cmd.respData = respData;
            cmd.methodParam = MPCI_RESPONSE_TIMEOUT_MS;

            if (VTQ_sendPCIeCmd(&cmd) == 0)
            {
                *respLen = cmd.respLen;
                const RecvReqCallback receive = MCTP_RecvReq;
                if (cmd.respLen != 0 && receive != nullptr)
                {
                    receive(eid, respData, cmd.respLen, 0, 0);
                }
                return MPCI_OK;
            }
            *respLen = 0;
            std::printf("Failed VTQ_sendPCIeCmd\n");
            ++attempt;
        } while (attempt < attempts);
    }
    catch (...)
    {
        // Memory exhaustion inside the exchange: no further attempt.
        *respLen = 0;
    }
    return MPCI_SEND_FAILED;
}
