// SPDX-License-Identifier: Apache-2.0
#include "mpci.h"

#include "cancellation.hpp"
#include "connection_state.hpp"
#include "dbus/payload_exchange.hpp"
#include "diagnostics/diagnostics.hpp"
#include "library_lock.hpp"
#include "response_handover.hpp"

namespace
{

// The attempts of one mpci_send_msg, until one succeeds.
int sendWithAttempts(const mpci::CallContext& calls,
                     const mpci::PayloadRequest& request, uint8_t* respData,
                     uint32_t* respLen, uint16_t capacity, uint32_t attempts)
{
    // The counter has attempts' type, so it reaches any count without
    // wrapping round; the loop makes one attempt even for 0.
    uint32_t attempt = 0;
    do
    {
        const mpci::ExchangeResult result =
            mpci::exchangePayload(calls, request, respData, capacity);
        if (result.answered)
        {
            *respLen = *result.answered;
            mpci::handOverResponse(request.eid, respData, *result.answered);
            return MPCI_OK;
        }
        *respLen = 0;
        mpci::reportSendFailed();
        if (result.mayStillBeAnswered)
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
    const mpci::PayloadRequest request{
        eid, reqData, static_cast<uint16_t>(reqLen), MPCI_RESPONSE_TIMEOUT_MS};
    const uint16_t capacity = mpci::responseCapacity(*respLen);
    return mpci::catchAllButUnwind(
        [&] {
        return sendWithAttempts(mpci::libraryCalls(), request, respData,
                                respLen, capacity, attempts);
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
    // The record's own wait and capacity; it changes only with an answer.
    const mpci::ExchangeResult result = mpci::exchangePayload(
        mpci::libraryCalls(),
        {cmd->eid, cmd->reqData, cmd->reqLen, cmd->methodParam}, cmd->respData,
        cmd->respLen);
    if (!result.answered)
    {
        return -1;
    }
    cmd->respLen = *result.answered;
    return 0;
}
