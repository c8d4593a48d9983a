// SPDX-License-Identifier: Apache-2.0
// The asynchronous send and the two ways its completions are dispatched.
#include "mpci.h"

#include "cancellation.hpp"
#include "connection_state.hpp"
#include "event_attachment.hpp"
#include "host_processing.hpp"
#include "library_lock.hpp"
#include "readiness.hpp"
#include "sends_in_flight.hpp"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace
{

int startAsyncSend(const mpci::SendRequest& request, SendDoneCallback done,
                   void* context)
{
    const auto lock = mpci::lockLibrary();
    sd_bus* connection = mpci::libraryConnection();
    if (done == nullptr || connection == nullptr ||
        mpci::failingSendsInFlight())
    {
        return MPCI_SEND_FAILED;
    }
    // Where no loop takes the library's source, mpci_process dispatches the
    // send: the result does not matter here.
    mpci::placeLoopSource(connection);
    // A host that processes a closed connection itself gets no processing
    // any more: nothing would complete the send.
    if (mpci::nothingProcesses())
    {
        return MPCI_SEND_FAILED;
    }
    // startSend keeps a cancel out of sd-bus; one that acts while it writes
    // a failure line drops the send, so done runs only for a call that
    // returned 0.
    const bool started = mpci::startSend(request, done, context);
    return started ? MPCI_OK : MPCI_SEND_FAILED;
}

} // namespace

extern "C" int mpci_send_msg_async(
    uint8_t eid, const uint8_t* reqData, uint32_t reqLen, uint32_t capacity,
    uint32_t attempts, SendDoneCallback done, void* context)
{
    // The exchange carries 16-bit lengths: never send a request cut short.
    if (reqLen > MPCI_MAX_PAYLOAD)
    {
        return MPCI_SEND_FAILED;
    }
    const mpci::SendRequest request =
        mpci::sendRequest(eid, reqData, reqLen, capacity, attempts);
    // What can throw is the lock's taking: nothing was started then.
    return mpci::catchAllButUnwind(
        [&] { return startAsyncSend(request, done, context); },
        [](const std::exception*) { return MPCI_SEND_FAILED; });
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
    return mpci::placeLoopSource(connection);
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
    mpci::noteLibraryProcessing();
    return pollDescriptor();
}

extern "C" int mpci_get_events(void)
{
    const auto lock = mpci::lockLibrary();
    mpci::noteLibraryProcessing();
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
    mpci::noteLibraryProcessing();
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
    *usec = std::min(until, mpci::libraryWatchDeadline());
    return *usec == UINT64_MAX ? 0 : 1;
}

extern "C" int mpci_process(void)
{
    const auto lock = mpci::lockLibrary();
    mpci::noteLibraryProcessing();
    if (mpci::advanceSends())
    {
        return 1;
    }
    sd_bus* connection = nullptr;
    int r = followedLibraryConnection(&connection);
    if (r >= 0 && mpci::advanceLibraryWatch())
    {
        return 1;
    }
    if (r < 0)
    {
        return r;
    }
    // A dispatch cut short inside sd-bus would leave the connection
    // refusing every later one; a cancel acts once it is over.
    return mpci::cancelDeferred([&] {
        return sd_bus_process(connection, nullptr);
    });
}
