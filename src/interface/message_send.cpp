// SPDX-License-Identifier: Apache-2.0
#include "mpci.h"

#include "cancellation.hpp"
#include "connection_state.hpp"
#include "dbus/payload_exchange.hpp"
#include "diagnostics/diagnostics.hpp"
#include "library_lock.hpp"

#include <algorithm>

namespace
{

// The host's receive callback. The exchange has succeeded whatever the
// callback does: an exception it throws ends here. A cancelled thread's
// unwind passes on.
void deliver(RecvReqCallback receive, uint8_t eid, uint8_t* data, uint16_t len)
{
    mpci::catchAllButUnwind([&] { receive(eid, data, len, 0, 0); },
                            [](const std::exception*) {});
}

// The attempts of one mpci_send_msg, until one succeeds.
int sendWithAttempts(const mpci::CallContext& calls, uint8_t eid,
                     const uint8_t* reqData, uint32_t reqLen, uint8_t* respData,
                     uint32_t* respLen, uint16_t capacity, uint32_t attempts)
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

        bool mayBeAnswered = false;
        if (mpci::exchangePayload(calls, &cmd, mayBeAnswered) == 0)
        {
            *respLen = cmd.respLen;
            const RecvReqCallback receive = MCTP_RecvReq;
            if (cmd.respLen != 0 && receive != nullptr)
            {
                deliver(receive, eid, respData, cmd.respLen);
            }
            return MPCI_OK;
        }
        *respLen = 0;
        mpci::reportSendFailed();
        if (mayBeAnswered)
        {
            // Another attempt would send the request a second time.
            break;
        }
        ++attempt;
    } while (attempt < attempts);
    return MPCI_SEND_FAILED;
}

} // namespace

extern "C" int mpci_send_msg(uint8_t eid, const uint8_t* reqData,
                             uint32_t reqLen, uint8_t* respData,
                             uint32_t* respLen, uint32_t attempts)
{
    const auto lock = mpci::lockLibrary();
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
    return mpci::catchAllButUnwind(
        [&] {
        return sendWithAttempts(mpci::libraryCalls(), eid, reqData, reqLen,
                                respData, respLen, capacity, attempts);
        },
        [&](const std::exception*) {
        // Memory exhaustion inside the exchange: no further attempt.
        *respLen = 0;
        return MPCI_SEND_FAILED;
    });
}

int VTQ_sendPCIeCmd(VTQPCIeCmd* cmd)
{
    const auto lock = mpci::lockLibrary();
    bool mayBeAnswered = false;
    return mpci::exchangePayload(mpci::libraryCalls(), cmd, mayBeAnswered);
}
