// SPDX-License-Identifier: Apache-2.0
#include "async_exchange.hpp"

#include "mpci.h"

#include "connection.hpp"
#include "diagnostics/diagnostics.hpp"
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
// replies, where a blocking call gets an errno. They are turned back into
// that errno so both paths print the same line.
int localVerdict(const sd_bus_error* error)
{
    if (error->name == nullptr || error->message == nullptr ||
        std::strcmp(error->name, SD_BUS_ERROR_NO_REPLY) != 0)
    {
        return 0;
    }
    if (std::strcmp(error->message, "Method call timed out") == 0)
    {
        return ETIMEDOUT;
    }
    if (std::strcmp(error->message, "Connection terminated") == 0)
    {
        return ECONNRESET;
    }
    return 0;
}

sdbusplus::exception::SdBusError callError(sd_bus_message* reply)
{
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    if (const int verdict = localVerdict(error); verdict != 0)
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

sd_bus_slot* startPayloadExchange(
    uint8_t eid, const uint8_t* request, uint16_t length,
    sd_bus_message_handler_t onReply, void* userdata)
{
    auto& conn = connection();
    auto call =
        newPayloadCall(conn, eid, request, length, MPCI_RESPONSE_TIMEOUT_MS);
    sd_bus_slot* slot = nullptr;
    const int r = sd_bus_call_async(connectionOf(call), &slot, call.get(),
                                    onReply, userdata, 0);
    if (r < 0)
    {
        throw sdbusplus::exception::SdBusError(-r, callStep);
    }
    return slot;
}

std::optional<std::span<const uint8_t>> finishPayloadExchange(
    sd_bus_message* reply, uint16_t capacity)
{
    std::optional<sdbusplus::exception::SdBusError> failure;
    std::span<const uint8_t> response;
    if (sd_bus_message_is_method_error(reply, nullptr))
    {
        failure.emplace(callError(reply));
    }
    else
    {
        try
        {
            response = readPayloadResponse(reply);
        }
        catch (sdbusplus::exception::SdBusError& e)
        {
            // Reported once the handler is left (see reportFailure).
            failure.emplace(std::move(e));
        }
    }
    if (failure)
    {
        reportFailure(exchangeFailureLead, *failure);
        return std::nullopt;
    }
    if (response.size() > capacity)
    {
        return std::nullopt;
    }
    return response;
}

} // namespace mpci
