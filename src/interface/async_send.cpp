// SPDX-License-Identifier: Apache-2.0
// The asynchronous send and the two ways its completions are dispatched.
#include "mpci.h"

#include "cancellation.hpp"
#include "dbus/connection.hpp"
#include "discovery/controller_watch.hpp"
#include "event_attachment.hpp"
#include "library_lock.hpp"
#include "readiness.hpp"
#include "sends_in_flight.hpp"

#include <cxxabi.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

extern "C" MPCI_CATCHES_FORCED_UNWIND int mpci_send_msg_async(
    uint8_t eid, const uint8_t* reqData, uint32_t reqLen, uint32_t capacity,
    uint32_t attempts, SendDoneCallback done, void* context)
{
    try
    {
        const auto lock = mpci::lockLibrary();
        sd_bus* connection = mpci::libraryConnection();
        // The exchange carries 16-bit lengths: never send a request cut
        // short.
        if (reqLen > MPCI_MAX_PAYLOAD || done == nullptr ||
            connection == nullptr || mpci::replacingConnection())
        {
            return MPCI_SEND_FAILED;
        }
        // A loop that cannot take the connection leaves mpci_process.
        mpci::prepareDispatch(connection);
        // startSend keeps a cancel out of sd-bus; one that acts while it
        // writes a failure line drops the send, so done runs only for a
        // call that returned 0.
        const bool started = mpci::startSend(eid, reqData, reqLen, capacity,
                                             attempts, done, context);
        return started ? MPCI_OK : MPCI_SEND_FAILED;
    }
    catch (const abi::__forced_unwind&)
    {
        throw;
    }
    catch (...)
    {
        // The lock could not be taken: nothing was started.
        return MPCI_SEND_FAILED;
    }
}

extern "C" int mpci_attach_event(sd_event* event)
{
    const auto lock = mpci::lockLibrary();
    sd_event* loop = nullptr;
    if (event != nullptr)
    {
        loop = sd_event_ref(event);
    }
    else if (const int r = sd_event_default(&loop); r < 0)
    {
        return r;
    }
    mpci::rememberEvent(loop);
    sd_event_unref(loop);
    sd_bus* connection = nullptr;
    if (const int r = mpci::libraryConnection(&connection);
        r < 0 && r != -ENOTCONN)
    {
        return r;
    }
    return mpci::prepareDispatch(connection);
}

namespace
{

// The library's connection, which the readiness descriptor then follows;
// a negative errno as libraryConnection gives it.
int followedLibraryConnection(sd_bus** connection)
{
    const int r = mpci::libraryConnection(connection);
    if (r >= 0)
    {
        mpci::followConnection(*connection);
    }
    return r;
}

// The descriptor a poll host waits on, made when first asked for, and
// following the library's connection.
int pollDescriptor()
{
    sd_bus* connection = nullptr;
    if (const int r = mpci::libraryConnection(&connection); r < 0)
    {
        return r;
    }
    const int fd = mpci::readinessDescriptor();
    mpci::followConnection(connection);
    return fd;
}

} // namespace

extern "C" int mpci_get_fd(void)
{
    const auto lock = mpci::lockLibrary();
    return pollDescriptor();
}

extern "C" int mpci_get_events(void)
{
    const auto lock = mpci::lockLibrary();
    const int fd = pollDescriptor();
    return fd < 0 ? fd : POLLIN;
}

extern "C" int mpci_get_timeout(uint64_t* usec)
{
    if (usec == nullptr)
    {
        return -EINVAL;
    }
    const auto lock = mpci::lockLibrary();
    if (mpci::sendsDue())
    {
        *usec = 0;
        return 1;
    }
    sd_bus* connection = nullptr;
    const int r = followedLibraryConnection(&connection);
    if (r < 0)
    {
        return r;
    }
    uint64_t until = UINT64_MAX;
    if (const int t = sd_bus_get_timeout(connection, &until); t < 0)
    {
        return t;
    }
    *usec = std::min(until, mpci::watchDeadline());
    return *usec == UINT64_MAX ? 0 : 1;
}

extern "C" int mpci_process(void)
{
    const auto lock = mpci::lockLibrary();
    if (mpci::advanceSends())
    {
        return 1;
    }
    sd_bus* connection = nullptr;
    int r = followedLibraryConnection(&connection);
    if (r >= 0 && mpci::advanceWatch())
    {
        return 1;
    }
    if (r < 0)
    {
        return r;
    }
    {
        // A dispatch cut short inside sd-bus would leave the connection
        // refusing every later one; a cancel acts once it is over.
        const mpci::CancelDeferred deferred;
        r = sd_bus_process(connection, nullptr);
    }
    pthread_testcancel();
    return r;
}
