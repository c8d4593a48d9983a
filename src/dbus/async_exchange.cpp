// SPDX-License-Identifier: Apache-2.0
#include "async_exchange.hpp"

#include "mpci.h"

#include "connection.hpp"
#include "payload_message.hpp"

#include <sdbusplus/exception.hpp>

#include <cerrno>
#include <cstring>

namespace mpci
{

namespace
{

// The step the blocking exchange names for every failure of the call.
constexpr auto callStep = "sd_bus_call";

// sd-bus reports its own verdicts to an asynchronous call as made-up error
// replies, where a blocking call gets an errno: NoReply, sealed with the
// cookie sd-bus gives every message it makes up itself. Such a reply on a
// connection still open is the call's timeout; on one that is closing, the
// end of the connection. They are turned back into the blocking call's
// errno, so that both paths print the same line.
constexpr uint64_t madeUpCookie = 0xFFFFFFFFu;

int localVerdict(sd_bus_message* reply, const sd_bus_error* error)
{
    uint64_t cookie = 0;
    if (error->name == nullptr ||
        std::strcmp(error->name, SD_BUS_ERROR_NO_REPLY) != 0 ||
        sd_bus_message_get_cookie(reply, &cookie) < 0 || cookie != madeUpCookie)
    {
        return 0;
    }
    return sd_bus_is_open(sd_bus_message_get_bus(reply)) > 0
               ? ETIMEDOUT
               : ECONNRESET;
}

sdbusplus::exception::SdBusError callError(sd_bus_message* reply)
{
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    if (const int verdict = localVerdict(reply, error); verdict != 0)
    {
        return {verdict, callStep};
    }
    sd_bus_error copy{};
    const int r = sd_bus_error_copy(&copy, error);
    if (!sd_bus_error_is_set(&copy))
    {
        return {r < 0 ? -r : ENOMEM, callStep};
    }
    return {&copy, callStep};
}

} // namespace

StartedCall startPayloadExchange(
    sdbusplus::bus_t* conn, const PayloadRequest& request,
    sd_bus_message_handler_t onReply, void* userdata)
{
    if (conn == nullptr)
    {
        return notConnected();
    }
    try
    {
        auto call = newPayloadCall(*conn, request);
        sd_bus_slot* slot = nullptr;
        const int r =
            sd_bus_call_async(connectionOf(call), &slot, call.get(), onReply,
                              userdata, request.callTimeoutUs);
        if (r >= 0)
        {
            return slot;
        }
        return CallFailure{{-r, callStep}};
    }
    catch (sdbusplus::exception::SdBusError& e)
    {
        return CallFailure{std::move(e)};
    }
}

Outcome<std::span<const uint8_t>> finishPayloadExchange(sd_bus_message* reply,
                                                        uint16_t capacity)
{
    if (sd_bus_message_is_method_error(reply, nullptr))
    {
        return CallFailure{callError(reply)};
    }
    return responseOf(reply, capacity);
}

} // namespace mpci
