// SPDX-License-Identifier: Apache-2.0
#include "payload_message.hpp"

#include "bmc_names.hpp"

#include <sdbusplus/exception.hpp>

namespace mpci
{

sdbusplus::message_t newPayloadCall(sdbusplus::bus_t& conn, uint8_t eid,
                                    const uint8_t* request, uint16_t length,
                                    uint16_t methodParam)
{
    auto call = conn.new_method_call(bmc::mctpService, bmc::mctpPath,
                                     bmc::mctpInterface, bmc::payloadMethod);
    // The payload goes between the caller's buffers and the messages
    // directly: the binding carries byte arrays only in vectors, which
    // cost an allocation and a copy each way (64 KiB at most). The
    // append's result is ignored, as the binding ignores its own: a
    // message that could not be built fails when it is sent.
    call.append(eid);
    sd_bus_message_append_array(call.get(), 'y',
                                length != 0 ? request : nullptr, length);
    call.append(methodParam);
    return call;
}

std::span<const uint8_t> readPayloadResponse(sd_bus_message* reply)
{
    const void* data = nullptr;
    size_t size = 0;
    const int r = sd_bus_message_read_array(reply, 'y', &data, &size);
    if (r < 0)
    {
        // The error names the sd-bus function that failed, as the
        // binding's own errors do.
        throw sdbusplus::exception::SdBusError(-r, "sd_bus_message_read_array");
    }
    return {static_cast<const uint8_t*>(data), size};
}

} // namespace mpci
