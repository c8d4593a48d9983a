// SPDX-License-Identifier: Apache-2.0
#include "method_call.hpp"

#include "cancellation.hpp"
#include "connection.hpp"
#include "late_replies.hpp"

#include <systemd/sd-bus.h>

#include <sdbusplus/exception.hpp>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <optional>
#include <type_traits>

namespace mpci
{
namespace
{

using sdbusplus::exception::SdBusError;

// The request's cookie once it went out; 0 when it never did.
uint64_t cookieOf(sdbusplus::message_t& request)
{
    uint64_t cookie = 0;
    if (sd_bus_message_get_cookie(request.get(), &cookie) < 0)
    {
        return 0;
    }
    return cookie;
}

CallResult failed(SdBusError&& error, bool mayStillBeAnswered = false)
{
    return CallFailure{std::move(error), mayStillBeAnswered};
}

// sd_bus_call gave up with EINTR after the request went out: wait for the
// same reply instead of letting the caller send the request again.
CallResult resumeCall(const CallContext& calls, sd_bus* conn,
                      sdbusplus::message_t& request, uint64_t start,
                      uint64_t timeoutUs, SdBusError&& interrupted)
{
    const uint64_t cookie = cookieOf(request);
    if (cookie == 0)
    {
        return failed(std::move(interrupted), true);
    }
    sd_bus_message* reply = nullptr;
    const int r = awaitReply(calls, conn, cookie, start, timeoutUs, &reply);
    if (r == -EINTR)
    {
        // The library cannot wait here; the reply is dropped when it comes.
        calls.abandoned.add(conn, cookie);
        return failed(std::move(interrupted), true);
    }
    if (r < 0)
    {
        if (r == -ETIMEDOUT)
        {
            calls.abandoned.add(conn, cookie);
        }
        return failed(SdBusError(-r, "sd_bus_call"));
    }
    sdbusplus::message_t adopted(reply, &sdbusplus::sdbus_impl,
                                 std::false_type{});
    if (sd_bus_message_is_method_error(reply, nullptr) > 0)
    {
        sd_bus_error error{};
        sd_bus_error_copy(&error, sd_bus_message_get_error(reply));
        return failed(SdBusError(&error, "sd_bus_call"));
    }
    return CallResult(std::move(adopted));
}

// The call itself, with the EINTR wait resumed and the cookie of a call
// given up on remembered.
CallResult callOnce(const CallContext& calls, sdbusplus::bus_t& conn,
                    sdbusplus::message_t& request, uint64_t timeoutUs)
{
    const uint64_t start = nowUs();
    std::optional<SdBusError> error;
    try
    {
        return CallResult(conn.call(request, timeoutUs));
    }
    catch (SdBusError& e)
    {
        error.emplace(std::move(e));
    }
    if (error->get_errno() == EINTR)
    {
        return resumeCall(calls, connectionOf(request), request, start,
                          timeoutUs, std::move(*error));
    }
    if (error->get_errno() == ETIMEDOUT)
    {
        if (const uint64_t cookie = cookieOf(request); cookie != 0)
        {
            calls.abandoned.add(connectionOf(request), cookie);
        }
    }
    return failed(std::move(*error));
}

// A mocked connection: no queue of its own to look after.
CallResult callMocked(sdbusplus::bus_t& conn, sdbusplus::message_t& request)
{
    try
    {
        return CallResult(conn.call(request));
    }
    catch (SdBusError& e)
    {
        return failed(std::move(e));
    }
}

} // namespace

CallResult callMethod(const CallContext& calls, sdbusplus::bus_t& conn,
                      sdbusplus::message_t& request, uint64_t timeoutUs)
{
    sd_bus* const raw = connectionOf(request);
    if (raw == nullptr)
    {
        return callMocked(conn, request);
    }
    std::optional<CallResult> result;
    std::exception_ptr failure;
    // A cancel that came while the call waited acts once sd-bus is done:
    // the thread unwinds through the library's frames only.
    cancelDeferred([&] {
        catchAllButUnwind(
            [&] { result.emplace(callOnce(calls, conn, request, timeoutUs)); },
            [&](const std::exception*) { failure = std::current_exception(); });
        // However the call ended, so that late replies cannot pile up.
        dropLateReplies(calls, raw);
    });
    if (failure)
    {
        std::rethrow_exception(failure);
    }
    return std::move(*result);
}

} // namespace mpci
