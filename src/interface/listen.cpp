// SPDX-License-Identifier: Apache-2.0
// The exported edge of the listening: the messages controllers send on
// their own, and the answers to their requests.
#include "mpci.h"

#include "cancellation.hpp"
#include "connection_state.hpp"
#include "diagnostics/diagnostics.hpp"
#include "discovery/watch_state.hpp"
#include "event_attachment.hpp"
#include "library_lock.hpp"
#include "listening.hpp"

#include <cerrno>
#include <cstddef>
#include <exception>
#include <new>
#include <string>

namespace mpci
{
namespace
{

// The eidList record of `eid` in the table the library wrote last for the
// registration's vendor; 0xFF when it holds none.
uint8_t entryOf(uint8_t eid)
{
    if (connectionState.watch == nullptr)
    {
        return 0xff;
    }
    const auto& table = connectionState.watch->table;
    for (size_t i = 0; i < table.size() && i < MPCI_EID_TABLE_SIZE; ++i)
    {
        if (table[i].eid == eid)
        {
            return static_cast<uint8_t>(i);
        }
    }
    return 0xff;
}

void deliver(void* /*context*/, const ControllerMessage& message)
{
    const Listening& listening = libraryListening();
    if (listening.received == nullptr)
    {
        return;
    }
    const MpciMessage delivered{
        message.eid,
        message.tag,
        message.tagOwner ? uint8_t{1} : uint8_t{0},
        entryOf(message.eid),
        message.length,
        message.data};
    listening.received(listening.context, &delivered);
}

} // namespace

Listening& libraryListening()
{
    if (connectionState.listening == nullptr)
    {
        connectionState.listening = new Listening;
        connectionState.listening->matches.handler = deliver;
    }
    return *connectionState.listening;
}

void listeningConnectionReplacing()
{
    if (connectionState.listening != nullptr)
    {
        dropMessageMatches(connectionState.listening->matches);
    }
}

void listeningConnectionReplaced(sd_bus* conn, uint16_t vendorId)
{
    Listening& listening = libraryListening();
    listening.matches.vendorId = vendorId;
    if (listening.received != nullptr && conn != nullptr)
    {
        // Without the rules the host hears nothing until mpci_listen is
        // called again; the registration itself goes on.
        static_cast<void>(addMessageMatches(conn, listening.matches));
    }
}

} // namespace mpci

extern "C" int mpci_listen(MessageReceivedCallback received, void* context)
{
    if (received == nullptr)
    {
        return -EINVAL;
    }
    return mpci::catchAllButUnwind(
        [&] {
        const auto lock = mpci::lockLibrary();
        sd_bus* const conn = mpci::libraryConnection();
        if (conn == nullptr)
        {
            return -ENOTCONN;
        }
        mpci::Listening& listening = mpci::libraryListening();
        if (!mpci::messageMatchesOn(listening.matches, conn))
        {
            if (const int r = mpci::addMessageMatches(conn, listening.matches);
                r < 0)
            {
                return r;
            }
        }
        listening.received = received;
        listening.context = context;
        // As for a send: the remembered loop takes the connection, or the
        // host's mpci_process does.
        mpci::placeLoopSource(conn);
        return 0;
        },
        [](const std::exception* e) {
        // Memory ran out, or the lock could not be taken.
        return dynamic_cast<const std::bad_alloc*>(e) != nullptr
                   ? -ENOMEM
                   : -EAGAIN;
    });
}

extern "C" int mpci_unlisten(void)
{
    return mpci::catchAllButUnwind(
        [] {
        const auto lock = mpci::lockLibrary();
        if (mpci::connectionState.listening != nullptr)
        {
            mpci::Listening& listening = *mpci::connectionState.listening;
            listening.received = nullptr;
            listening.context = nullptr;
            mpci::dropMessageMatches(listening.matches);
        }
        return 0;
        },
        // The lock could not be taken: there is nothing to undo.
        [](const std::exception*) { return 0; });
}

extern "C" int mpci_respond(uint8_t eid, uint8_t tag, const uint8_t* data,
                            uint32_t len)
{
    if (tag > 7 || len == 0 || len > MPCI_MAX_PAYLOAD || data == nullptr)
    {
        return -EINVAL;
    }
    std::exception_ptr failure;
    const std::exception* error = nullptr;
    std::string answered;
    const int status = mpci::catchAllButUnwind(
        [&] {
        const auto lock = mpci::lockLibrary();
        if (mpci::libraryConnection() == nullptr)
        {
            return -ENOTCONN;
        }
        const auto result =
            mpci::sendAnswer(mpci::libraryCalls(), {eid, tag, data, len});
        if (result && result.value() == 0)
        {
            return MPCI_OK;
        }
        answered = result
                       ? "the daemon answered " + std::to_string(result.value())
                       : std::string(result.failure().error.what());
        return MPCI_SEND_FAILED;
        },
        [&](const std::exception* e) {
        failure = std::current_exception();
        error = e;
        return MPCI_SEND_FAILED;
    });
    if (failure)
    {
        answered = error != nullptr ? error->what() : "unknown error";
    }
    if (status == MPCI_SEND_FAILED)
    {
        // Written once the lock and the handler are left (diagnostics.hpp).
        mpci::reportAnswerFailure(eid, tag, answered);
    }
    return status;
}
