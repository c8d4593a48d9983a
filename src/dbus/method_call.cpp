// SPDX-License-Identifier: Apache-2.0
#include "method_call.hpp"

#include "late_replies.hpp"

#include <cxxabi.h>
#include <systemd/sd-bus.h>

#include <sdbusplus/exception.hpp>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <type_traits>

namespace mpci
{
namespace
{

uint64_t nowUs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u +
           static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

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

// Drops the late replies however the call ends, so that they cannot pile
// up between calls.
class DropLateRepliesAfter
{
  public:
    explicit DropLateRepliesAfter(sd_bus* conn) : conn(conn) {}
    ~DropLateRepliesAfter()
    {
        dropLateReplies(conn);
    }
    DropLateRepliesAfter(const DropLateRepliesAfter&) = delete;
    DropLateRepliesAfter& operator=(const DropLateRepliesAfter&) = delete;

  private:
    sd_bus* conn;
};

// sd_bus_call gave up with EINTR after the request went out: wait for the
// same reply instead of letting the caller send the request again.
sdbusplus::message_t resumeCall(sdbusplus::bus_t& conn,
                                sdbusplus::message_t& request, uint64_t start,
                                sdbusplus::exception::SdBusError& interrupted)
{
    const uint64_t cookie = cookieOf(request);
    if (cookie == 0)
    {
        throw std::move(interrupted);
    }
    sd_bus_message* reply = nullptr;
    const int r = awaitReply(conn.get(), cookie, start, &reply);
    if (r == -EINTR)
    {
        // The library cannot wait here; the reply is dropped when it comes.
        abandonReply(conn.get(), cookie);
        throw std::move(interrupted);
    }
    if (r < 0)
    {
        if (r == -ETIMEDOUT)
        {
            abandonReply(conn.get(), cookie);
        }
        throw sdbusplus::exception::SdBusError(-r, "sd_bus_call");
    }
    sdbusplus::message_t adopted(reply, &sdbusplus::sdbus_impl,
                                 std::false_type{});
    if (sd_bus_message_is_method_error(reply, nullptr) > 0)
    {
        sd_bus_error error{};
        sd_bus_error_copy(&error, sd_bus_message_get_error(reply));
        throw sdbusplus::exception::SdBusError(&error, "sd_bus_call");
    }
    return adopted;
}

} // namespace

sdbusplus::message_t callMethod(sdbusplus::bus_t& conn,
                                sdbusplus::message_t& request)
{
    if (conn.get() == nullptr)
    {
        // A mocked connection: no queue of its own to look after.
        return conn.call(request);
    }
    DropLateRepliesAfter dropAfter(conn.get());
    const uint64_t start = nowUs();
    try
    {
        return conn.call(request);
    }
    catch (const abi::__forced_unwind&)
    {
        // A cancelled thread: its reply is nobody's now.
        if (const uint64_t cookie = cookieOf(request); cookie != 0)
        {
            abandonReply(conn.get(), cookie);
        }
        throw;
    }
    catch (sdbusplus::exception::SdBusError& e)
    {
        if (e.get_errno() == EINTR)
        {
            return resumeCall(conn, request, start, e);
        }
        if (e.get_errno() == ETIMEDOUT)
        {
            if (const uint64_t cookie = cookieOf(request); cookie != 0)
            {
                abandonReply(conn.get(), cookie);
            }
        }
        throw;
    }
}

} // namespace mpci
