// SPDX-License-Identifier: Apache-2.0
#include "payload_exchange.hpp"

#include "connection.hpp"
#include "diagnostics/diagnostics.hpp"
#include "method_call.hpp"

#include <sdbusplus/exception.hpp>

#include <cstring>
#include <optional>

namespace mpci
{

namespace
{

// The exchange up to its reply; a failure is the caller's to report.
CallResult callPayload(const CallContext& calls, const PayloadRequest& request)
{
    sdbusplus::bus_t* const conn = connectedBus();
    // Having no connection becomes an ordinary failure result, so exchangePayload reports it the
    // same way as a failed call.
    if (conn == nullptr)
    {
        CallResult result;
        result.failure.emplace(notConnected());
        return result;
    }
    // Carries the error out of the handler. callMethod returns bus errors inside its result, so
    // this catches an SdBusError thrown while the request is being built.
    std::optional<sdbusplus::exception::SdBusError> refused;
    try
    {
        auto call = newPayloadCall(*conn, request);
        return callMethod(calls, *conn, call);
    }
    catch (sdbusplus::exception::SdBusError& e)
    {
        refused.emplace(std::move(e));
    }
    CallResult result;
    result.failure.emplace(CallFailure{std::move(*refused)});
    return result;
}

} // namespace

ExchangeResult exchangePayload(const CallContext& calls,
                               const PayloadRequest& request, uint8_t* response,
                               uint16_t capacity)
{
    CallResult call = callPayload(calls, request);
    ExchangeResult result;
    if (call.failure)
    {
        // Passed on before returning because a wait cut short by EINTR may leave a request the
        // daemon still answers.
        result.mayStillBeAnswered = call.failure->mayStillBeAnswered;
        reportExchangeFailure(call.failure->error);
        return result;
    }
    const PayloadReply judged = judgeReply(call.reply->get(), capacity);
    if (judged.failure)
    {
        reportExchangeFailure(judged.failure->error);
        return result;
    }
    if (!judged.fits)
    {
        // An oversized response leaves the caller's buffer untouched, and nothing is printed here.
        return result;
    }
    // An empty response may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!judged.response.empty())
    {
        std::memcpy(response, judged.response.data(), judged.response.size());
    }
    // The narrowing relies on the fits check above, as capacity is itself 16 bits wide.
    result.answered = static_cast<uint16_t>(judged.response.size());
    return result;
}

} // namespace mpci
