// SPDX-License-Identifier: Apache-2.0
#include "exchange_settings.hpp"

#include <cerrno>
#include <cstring>

namespace mpci::tool
{

namespace
{

const char* errnoName(int error)
{
    switch (error)
    {
        case ESRCH:
            return "ESRCH";
        case EHOSTUNREACH:
            return "EHOSTUNREACH";
        case ETIMEDOUT:
            return "ETIMEDOUT";
        case EMSGSIZE:
            return "EMSGSIZE";
        case ENODATA:
            return "ENODATA";
        case EBADMSG:
            return "EBADMSG";
        case ENOTCONN:
            return "ENOTCONN";
        case ECANCELED:
            return "ECANCELED";
        case EINTR:
            return "EINTR";
        case EINVAL:
            return "EINVAL";
        case ENOMEM:
            return "ENOMEM";
        case EIO:
            return "EIO";
        default:
            return nullptr;
    }
}

std::string kindWords(int error, const ExchangeSettings& settings)
{
    switch (error)
    {
        case ESRCH:
            return "the MCTP daemon is not on the bus";
        case EHOSTUNREACH:
            return "unknown EID or refused";
        case ETIMEDOUT:
            return "endpoint did not answer in " +
                   std::to_string(settings.waitMs) + " ms";
        case EMSGSIZE:
            return "response longer than " + std::to_string(settings.capacity) +
                   (settings.capacity == 1 ? " byte" : " bytes");
        case ENODATA:
            return "empty response";
        case EBADMSG:
            return "reply is not a byte array";
        case ENOTCONN:
            return "not connected to the bus";
        case ECANCELED:
            return "cancelled by a new registration";
        case EINTR:
            return "interrupted by a signal";
        case EIO:
            return "the daemon failed the exchange";
        default:
            return std::strerror(error);
    }
}

} // namespace

MpciExchange exchangeOf(std::uint8_t eid,
                        const std::vector<std::uint8_t>& request,
                        const ExchangeSettings& settings)
{
    MpciExchange exchange{};
    exchange.size = sizeof(MpciExchange);
    exchange.eid = eid;
    exchange.request = request.empty() ? nullptr : request.data();
    exchange.requestLen = static_cast<std::uint32_t>(request.size());
    exchange.capacity = settings.capacity;
    exchange.attempts = settings.attempts;
    exchange.waitMs = settings.waitMs;
    exchange.retryDelayMs = settings.retryDelayMs;
    return exchange;
}

std::string failureKind(int result, const ExchangeSettings& settings)
{
    const int error = -result;
    const char* name = errnoName(error);
    return kindWords(error, settings) + " (" +
           (name != nullptr ? name : std::to_string(result)) + ")";
}

std::string failureText(std::uint8_t eid, int result,
                        const ExchangeSettings& settings)
{
    return "send to EID " + std::to_string(eid) +
           " failed: " + failureKind(result, settings);
}

} // namespace mpci::tool
