// SPDX-License-Identifier: Apache-2.0
#include "mpci.h"

#include "cancellation.hpp"
#include "connection_state.hpp"
#include "dbus/payload_exchange.hpp"
#include "library_lock.hpp"
#include "response_handover.hpp"
#include "send_attempts.hpp"

namespace
{

// The attempts of one mpci_send_msg, until one succeeds.
int sendWithAttempts(const mpci::CallContext& calls,
                     const mpci::SendRequest& request, uint8_t* respData,
                     uint32_t* respLen)
{
    uint32_t attempt = 0;
    do
    {
        const auto result = mpci::exchangePayload(calls, request.payload,
                                                  respData, request.capacity);
        if (result)
        {
            *respLen = result.value();
            mpci::handOverResponse(request.payload.eid, respData,
                                   result.value());
            return MPCI_OK;
        }
        *respLen = 0;
        mpci::reportFailedAttempt(result.failure());
        if (!mpci::anotherAttempt(attempt, request.attempts, result.failure()))
        {
            break;
        }
    } while (true);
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
    const mpci::SendRequest request =
        mpci::sendRequest(eid, reqData, reqLen, *respLen, attempts);
    return mpci::catchAllButUnwind(
        [&] {
        return sendWithAttempts(mpci::libraryCalls(), request, respData,
                                respLen);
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
    const auto result = mpci::exchangePayload(
        mpci::libraryCalls(),
        {cmd->eid, cmd->reqData, cmd->reqLen, cmd->methodParam}, cmd->respData,
        cmd->respLen);
    if (!result)
    {
        mpci::reportFailedExchange(result.failure());
        return -1;
    }
    cmd->respLen = result.value();
    return 0;
}
