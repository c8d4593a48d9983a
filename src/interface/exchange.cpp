// SPDX-License-Identifier: Apache-2.0
// The exchanges with typed results: the blocking one here, the
// asynchronous one's start (its attempts are sends_in_flight.cpp's).
#include "mpci.h"

#include "cancellation.hpp"
#include "connection_state.hpp"
#include "dbus/exchange_errno.hpp"
#include "dbus/late_replies.hpp"
#include "dbus/payload_exchange.hpp"
#include "event_attachment.hpp"
#include "exchange_request.hpp"
#include "host_processing.hpp"
#include "library_lock.hpp"
#include "sends_in_flight.hpp"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <ctime>

namespace
{

// One attempt, under the library's lock: 0 with the response, or the
// errno value (negative) that ended it.
int attemptExchange(const mpci::SendRequest& request, uint8_t* response,
                    uint32_t* responseLen)
{
    const auto lock = mpci::lockLibrary();
    const uint64_t start = mpci::nowUs();
    const auto result = mpci::exchangePayload(
        mpci::libraryCalls(), request.payload, response, request.capacity);
    if (!result)
    {
        return -mpci::exchangeErrno(result.failure(), mpci::nowUs() - start,
                                    request.payload.waitMs);
    }
    if (result.value() == 0)
    {
        return -ENODATA;
    }
    *responseLen = result.value();
    return 0;
}

// The pause before a further attempt, without the library's lock. A signal
// does not shorten it: the wait goes on to the same end.
void pause(uint16_t delayMs)
{
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += delayMs / 1000;
    until.tv_nsec += static_cast<long>(delayMs % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L)
    {
        ++until.tv_sec;
        until.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) ==
           EINTR)
    {}
}

int exchangeWithAttempts(const mpci::ExchangeRequest& request,
                         uint8_t* response, uint32_t* responseLen)
{
    uint32_t attempt = 0;
    for (;;)
    {
        const int result = mpci::catchAllButUnwind(
            [&] {
            return attemptExchange(request.send, response, responseLen);
            },
            [](const std::exception*) { return -ENOMEM; });
        if (result == 0 || !mpci::anotherExchangeAttempt(
                               attempt, request.send.attempts, -result))
        {
            return result;
        }
        if (request.retryDelayMs != 0)
        {
            pause(request.retryDelayMs);
        }
    }
}

// Starts an asynchronous exchange, under the library's lock, as
// mpci_send_msg_async starts a send.
int startAsyncExchange(const mpci::ExchangeRequest& request,
                       ExchangeDoneCallback done, void* context)
{
    const auto lock = mpci::lockLibrary();
    sd_bus* connection = mpci::libraryConnection();
    if (connection == nullptr || mpci::failingSendsInFlight())
    {
        return -ENOTCONN;
    }
    mpci::placeLoopSource(connection);
    if (mpci::nothingProcesses())
    {
        return -ENOTCONN;
    }
    return mpci::startExchange(request.send, request.retryDelayMs, done,
                               context)
               ? 0
               : -ENOMEM;
}

} // namespace

extern "C" int mpci_exchange(const MpciExchange* exchange, uint8_t* response,
                             uint32_t* responseLen)
{
    mpci::ExchangeRequest request;
    if (response == nullptr || responseLen == nullptr)
    {
        return -EINVAL;
    }
    *responseLen = 0;
    if (const int r = mpci::readExchange(exchange, request); r < 0)
    {
        return r;
    }
    return exchangeWithAttempts(request, response, responseLen);
}

extern "C" int mpci_exchange_async(const MpciExchange* exchange,
                                   ExchangeDoneCallback done, void* context)
{
    mpci::ExchangeRequest request;
    if (done == nullptr)
    {
        return -EINVAL;
    }
    if (const int r = mpci::readExchange(exchange, request); r < 0)
    {
        return r;
    }
    return mpci::catchAllButUnwind(
        [&] { return startAsyncExchange(request, done, context); },
        [](const std::exception*) { return -ENOMEM; });
}
