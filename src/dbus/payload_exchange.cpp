// SPDX-License-Identifier: Apache-2.0
#include "payload_exchange.hpp"

#include "mpci.h"

#include "connection.hpp"
#include "diagnostics/diagnostics.hpp"
#include "method_call.hpp"
#include "payload_message.hpp"

#include <sdbusplus/exception.hpp>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

namespace mpci
{

int exchangePayload(const CallContext& calls, VTQPCIeCmd* cmd,
                    bool& mayBeAnswered)
{
    mayBeAnswered = false;
    std::optional<sdbusplus::exception::SdBusError> failure;
    try
    {
        auto& conn = mpci::connection();
        auto call = mpci::newPayloadCall(conn, cmd->eid, cmd->reqData,
                                         cmd->reqLen, cmd->methodParam);
        auto reply = mpci::callMethod(calls, conn, call);
        const auto response = mpci::readPayloadResponse(reply.get());
        // A response that does not fit is refused silently; the record and
        // the buffer stay as the caller left them.
        if (response.size() > cmd->respLen)
        {
            return -1;
        }
        if (!response.empty())
        {
            std::memcpy(cmd->respData, response.data(), response.size());
        }
        cmd->respLen = static_cast<uint16_t>(response.size());
        return 0;
    }
    catch (sdbusplus::exception::SdBusError& e)
    {
        // Reported once the handler is left (see reportFailure).
        failure.emplace(std::move(e));
    }
    // Interrupted and not waited for: the daemon has the request and may
    // still answer it.
    mayBeAnswered = failure->get_errno() == EINTR;
    mpci::reportFailure(mpci::exchangeFailureLead, *failure);
    return -1;
}

} // namespace mpci
