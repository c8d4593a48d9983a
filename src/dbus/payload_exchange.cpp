// SPDX-License-Identifier: Apache-2.0
#include "mpci.h"

#include "connection.hpp"
#include "diagnostics.hpp"

#include <sdbusplus/exception.hpp>

#include <algorithm>
#include <cstdint>

namespace
{

constexpr auto mctpService = "xyz.openbmc_project.MCTP_PCIe";
constexpr auto mctpPath = "/xyz/openbmc_project/mctp";
constexpr auto mctpInterface = "xyz.openbmc_project.MCTP.Base";
constexpr auto exchangeMember = "SendReceiveMctpMessagePayload";

} // namespace

int VTQ_sendPCIeCmd(VTQPCIeCmd* cmd)
{
    std::vector<uint8_t> request;
    if (cmd->reqLen != 0)
    {
        request.assign(cmd->reqData, cmd->reqData + cmd->reqLen);
    }
    std::vector<uint8_t> response;

    try
    {
        auto& conn = mpci::connection();
        auto call = conn.new_method_call(mctpService, mctpPath, mctpInterface,
                                         exchangeMember);
        call.append(cmd->eid, request, cmd->methodParam);
        auto reply = conn.call(call);
        reply.read(response);
    }
    catch (const sdbusplus::exception::SdBusError& e)
    {
        mpci::reportFailure("D-Bus method call failed: ", e);
        return -1;
    }

    // A response that does not fit is refused silently; the record and the
    // buffer stay as the caller left them.
    if (response.size() > cmd->respLen)
    {
        return -1;
    }
    std::copy(response.begin(), response.end(), cmd->respData);
    cmd->respLen = static_cast<uint16_t>(response.size());
    return 0;
}
