// SPDX-License-Identifier: Apache-2.0
#include "mpci.h"

#include "connection.hpp"
#include "diagnostics.hpp"
#include "payload_message.hpp"

#include <sdbusplus/exception.hpp>

#include <cstdint>
#include <cstring>

int VTQ_sendPCIeCmd(VTQPCIeCmd* cmd)
{
    try
    {
        auto& conn = mpci::connection();
        auto call = mpci::newPayloadCall(conn, cmd->eid, cmd->reqData,
                                         cmd->reqLen, cmd->methodParam);
        auto reply = conn.call(call);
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
    catch (const sdbusplus::exception::SdBusError& e)
    {
        mpci::reportFailure(mpci::exchangeFailureLead, e);
        return -1;
    }
}
