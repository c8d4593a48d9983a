// SPDX-License-Identifier: Apache-2.0
#include "payload_exchange.hpp"

#include "mpci.h"

#include "connection.hpp"
#include "diagnostics/diagnostics.hpp"
#include "interface/library_lock.hpp"
#include "method_call.hpp"

#include <systemd/sd-bus.h>

#include <sdbusplus/exception.hpp>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace
{

constexpr auto mctpService = "xyz.openbmc_project.MCTP_PCIe";
constexpr auto mctpPath = "/xyz/openbmc_project/mctp";
constexpr auto mctpInterface = "xyz.openbmc_project.MCTP.Base";
constexpr auto exchangeMember = "SendReceiveMctpMessagePayload";

} // namespace

namespace mpci
{

int exchangePayload(VTQPCIeCmd* cmd, bool& mayBeAnswered)
{
    mayBeAnswered = false;
    try
    {
        auto& conn = mpci::connection();
        auto call = conn.new_method_call(mctpService, mctpPath, mctpInterface,
                                         exchangeMember);
        // The payload goes between the caller's buffers and the messages
        // directly: the binding carries byte arrays only in vectors, which
        // cost an allocation and a copy each way (64 KiB at most). The
        // append's result is ignored, as the binding ignores its own: a
        // message that could not be built fails when it is sent.
        call.append(cmd->eid);
        sd_bus_message_append_array(call.get(), 'y',
                                    cmd->reqLen != 0 ? cmd->reqData : nullptr,
                                    cmd->reqLen);
        call.append(cmd->methodParam);
        auto reply = mpci::callMethod(conn, call);

        const void* data = nullptr;
        size_t size = 0;
        const int r = sd_bus_message_read_array(reply.get(), 'y', &data, &size);
        if (r < 0)
        {
            // Named as the binding names the step.
            throw sdbusplus::exception::SdBusError(-r,
                                                   "sd_bus_message_read_array");
        }
        // A response that does not fit is refused silently; the record and
        // the buffer stay as the caller left them.
        if (size > cmd->respLen)
        {
            return -1;
        }
        if (size != 0)
        {
            std::memcpy(cmd->respData, data, size);
        }
        cmd->respLen = static_cast<uint16_t>(size);
        return 0;
    }
    catch (const sdbusplus::exception::SdBusError& e)
    {
        // Interrupted and not waited for: the daemon has the request and
        // may still answer it.
        mayBeAnswered = e.get_errno() == EINTR;
        mpci::reportFailure("D-Bus method call failed: ", e);
        return -1;
    }
}

} // namespace mpci

int VTQ_sendPCIeCmd(VTQPCIeCmd* cmd)
{
    const auto lock = mpci::lockLibrary();
    bool mayBeAnswered = false;
    return mpci::exchangePayload(cmd, mayBeAnswered);
}
