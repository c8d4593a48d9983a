// SPDX-License-Identifier: Apache-2.0
#include "payload_exchange.hpp"

#include "connection.hpp"
#include "method_call.hpp"

#include <sdbusplus/exception.hpp>

#include <cstring>
#include <span>
#include <utility>

namespace mpci
{

namespace
{

// The exchange up to its reply.
CallResult callPayload(const CallContext& calls, const PayloadRequest& request)
{
    sdbusplus::bus_t* const conn = calls.bus.get();
    if (conn == nullptr)
    {
        return notConnected();
    }
    try
    {
        auto call = newPayloadCall(*conn, request);
        return callMethod(calls, *conn, call, request.callTimeoutUs);
    }
    catch (sdbusplus::exception::SdBusError& e)
    {
        return CallFailure{std::move(e)};
    }
}

} // namespace

Outcome<uint16_t> exchangePayload(const CallContext& calls,
                                  const PayloadRequest& request,
                                  uint8_t* response, uint16_t capacity)
{
    CallResult call = callPayload(calls, request);
    if (!call)
    {
        return std::move(call.failure());
    }
    auto judged = responseOf(call.value().get(), capacity);
    if (!judged)
    {
        return std::move(judged.failure());
    }
    const std::span<const uint8_t> bytes = judged.value();
    if (!bytes.empty())
    {
        std::memcpy(response, bytes.data(), bytes.size());
    }
    return static_cast<uint16_t>(bytes.size());
}

} // namespace mpci
