// SPDX-License-Identifier: Apache-2.0
#include "payload_message.hpp"

#include "bmc_names.hpp"

#include <sdbusplus/exception.hpp>

#include <cerrno>
#include <utility>

namespace mpci
{

sdbusplus::message_t newPayloadCall(sdbusplus::bus_t& conn,
                                    const PayloadRequest& request)
{
    auto call = conn.new_method_call(bmc::mctpService, bmc::mctpPath,
                                     bmc::mctpInterface, bmc::payloadMethod);
    // The payload goes between the caller's buffers and the messages
    // directly: the binding carries byte arrays only in vectors, which
    // cost an allocation and a copy each way (64 KiB at most). The
    // append's result is ignored, as the binding ignores its own: a
    // message that could not be built fails when it is sent.
    call.append(request.eid);
    sd_bus_message_append_array(call.get(), 'y',
                                request.length != 0 ? request.bytes : nullptr,
                                request.length);
    call.append(request.waitMs);
    return call;
}

PayloadReply judgeReply(sd_bus_message* reply, uint16_t capacity)
{
    PayloadReply judged;
    const void* data = nullptr;
    size_t size = 0;
    const int r = sd_bus_message_read_array(reply, 'y', &data, &size);
    if (r < 0)
    {
        // The error names the sd-bus function that failed, as the
        // binding's own errors do.
        judged.failure.emplace(CallFailure{
            sdbusplus::exception::SdBusError(-r, "sd_bus_message_read_array")});
        return judged;
    }
    judged.response = {static_cast<const uint8_t*>(data), size};
    judged.fits = size <= capacity;
    return judged;
}

Outcome<std::span<const uint8_t>> responseOf(sd_bus_message* reply,
                                             uint16_t capacity)
{
    PayloadReply judged = judgeReply(reply, capacity);
    if (judged.failure)
    {
        judged.failure->kind = CallFailure::Kind::wrongShape;
        return std::move(*judged.failure);
    }
    if (!judged.fits)
    {
        return CallFailure{{EMSGSIZE, "sd_bus_message_read_array"},
                           false,
                           CallFailure::Kind::tooLong};
    }
    return judged.response;
}

} // namespace mpci
