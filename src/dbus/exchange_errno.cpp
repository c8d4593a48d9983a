// SPDX-License-Identifier: Apache-2.0
#include "exchange_errno.hpp"

#include <cerrno>
#include <cstring>

namespace mpci
{

namespace
{

bool named(const char* name, const char* wanted)
{
    return name != nullptr && std::strcmp(name, wanted) == 0;
}

// The daemon's answer: it fails every exchange it cannot complete with
// IOError, also where sd-bus has an errno of its own for the error.
int daemonErrno(const sdbusplus::exception::SdBusError& error,
                uint64_t elapsedUs, uint16_t waitMs)
{
    const char* name = error.name();
    if (named(name, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
        named(name, SD_BUS_ERROR_NAME_HAS_NO_OWNER))
    {
        return ESRCH;
    }
    if (named(name, SD_BUS_ERROR_IO_ERROR))
    {
        // Half the wait is far from both: an unknown EID is refused within
        // a few milliseconds, a silent endpoint after the whole wait.
        const uint64_t halfWaitUs = uint64_t{waitMs} * 1000 / 2;
        return elapsedUs < halfWaitUs ? EHOSTUNREACH : ETIMEDOUT;
    }
    return 0;
}

} // namespace

int exchangeErrno(const CallFailure& failure, uint64_t elapsedUs,
                  uint16_t waitMs)
{
    if (failure.mayStillBeAnswered)
    {
        return EINTR;
    }
    switch (failure.kind)
    {
        case CallFailure::Kind::tooLong:
            return EMSGSIZE;
        case CallFailure::Kind::wrongShape:
            return EBADMSG;
        case CallFailure::Kind::failedCall:
            break;
    }
    if (const int e = daemonErrno(failure.error, elapsedUs, waitMs); e != 0)
    {
        return e;
    }
    switch (failure.error.get_errno())
    {
        case ETIMEDOUT:
            return ETIMEDOUT;
        case ENOTCONN:
        case ECONNRESET:
        case EPIPE:
            return ENOTCONN;
        case ENOMEM:
            return ENOMEM;
        default:
            return EIO;
    }
}

bool exchangeRetried(int error)
{
    switch (error)
    {
        case ESRCH:
        case EHOSTUNREACH:
        case ETIMEDOUT:
        case ENODATA:
        case EIO:
            return true;
        default:
            return false;
    }
}

} // namespace mpci
