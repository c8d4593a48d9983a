// SPDX-License-Identifier: Apache-2.0
#include "sends_in_flight.hpp"

#include "cancellation.hpp"
#include "dbus/async_exchange.hpp"
#include "dbus/payload_message.hpp"
#include "diagnostics/diagnostics.hpp"
#include "event_attachment.hpp"
#include "init_order.hpp"
#include "library_lock.hpp"

#include <cxxabi.h>
#include <systemd/sd-bus.h>

#include <sdbusplus/exception.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>

namespace mpci
{

namespace
{

// One send: the record and, right behind it in the same heap block, the
// request bytes.
struct SendInFlight
{
    SendInFlight* next = nullptr;
    SendInFlight* prev = nullptr;
    // The pending call of the current attempt; null between attempts.
    sd_bus_slot* slot = nullptr;
    SendDoneCallback done = nullptr;
    void* context = nullptr;
    uint32_t attempts = 0;
    uint32_t attempt = 0;
    uint16_t length = 0;
    uint16_t capacity = 0;
    uint8_t eid = 0;
    // Null request bytes go to the message as null, as the blocking path
    // passes them.
    bool hasRequest = false;

    const uint8_t* request() const
    {
        return hasRequest ? reinterpret_cast<const uint8_t*>(this + 1)
                          : nullptr;
    }
    uint8_t* requestStorage()
    {
        return reinterpret_cast<uint8_t*>(this + 1);
    }
};

// Releasing a send cancels its pending call: a late reply is dropped.
struct ReleaseSend
{
    void operator()(SendInFlight* send) const noexcept
    {
        sd_bus_slot_unref(send->slot);
        send->~SendInFlight();
        ::operator delete(send);
    }
};
using OwnedSend = std::unique_ptr<SendInFlight, ReleaseSend>;

// A first-in, first-out list through the sends themselves, so that moving
// a send between lists or off them never allocates.
class SendList
{
  public:
    void pushBack(SendInFlight* send) noexcept
    {
        send->prev = tail;
        send->next = nullptr;
        (tail != nullptr ? tail->next : head) = send;
        tail = send;
    }

    void remove(SendInFlight* send) noexcept
    {
        (send->prev != nullptr ? send->prev->next : head) = send->next;
        (send->next != nullptr ? send->next->prev : tail) = send->prev;
        send->next = send->prev = nullptr;
    }

    // The oldest send, taken off the list; null when it is empty.
    OwnedSend popFront() noexcept
    {
        SendInFlight* front = head;
        if (front != nullptr)
        {
            remove(front);
        }
        return OwnedSend(front);
    }

    bool empty() const noexcept
    {
        return head == nullptr;
    }

  private:
    SendInFlight* head = nullptr;
    SendInFlight* tail = nullptr;
};

struct Sends
{
    // Not constexpr, so that it is made (and its destructor registered) at
    // its initialisation priority.
    Sends() noexcept {}
    Sends(const Sends&) = delete;
    Sends& operator=(const Sends&) = delete;

    // At exit the sends are dropped: their calls are cancelled and nobody
    // is called back, since the callers' contexts may be gone already.
    ~Sends()
    {
        while (waiting.popFront())
        {}
        while (inFlight.popFront())
        {}
    }

    // A call of the send is pending on the connection.
    SendList inFlight;
    // Every attempt failed before the connection was processed; the
    // completion waits for the next processing.
    SendList waiting;
    // How many failSendsInFlight runs are under way (a done callback may
    // register again).
    unsigned replacing = 0;
};

Sends sends __attribute__((init_priority(MPCI_INIT_PRIORITY_SENDS)));

MPCI_CATCHES_FORCED_UNWIND void callDone(const SendInFlight& send, int status,
                                         uint8_t* data, uint32_t length)
{
    try
    {
        send.done(send.context, send.eid, status, data, length);
    }
    catch (const abi::__forced_unwind&)
    {
        throw;
    }
    catch (...)
    {
        // The completion happened; what the host's callback threw is its
        // own and must not cross sd-bus or the event loop.
    }
}

MPCI_CATCHES_FORCED_UNWIND void complete(
    const SendInFlight& send, std::optional<std::span<const uint8_t>> response)
{
    if (!response)
    {
        callDone(send, MPCI_SEND_FAILED, nullptr, 0);
        return;
    }
    // The bytes stay in the reply, which lives until the callbacks return.
    auto* data =
        response->empty() ? nullptr : const_cast<uint8_t*>(response->data());
    const auto length = static_cast<uint32_t>(response->size());
    const RecvReqCallback receive = MCTP_RecvReq;
    if (length != 0 && receive != nullptr)
    {
        try
        {
            receive(send.eid, data, length, 0, 0);
        }
        catch (const abi::__forced_unwind&)
        {
            throw;
        }
        catch (...)
        {
            // A throwing receive callback does not undo the success.
        }
    }
    callDone(send, MPCI_OK, data, length);
}

// The line mpci_send_msg prints for a failed attempt; whether another
// attempt is left.
bool attemptFailed(SendInFlight& send)
{
    reportSendFailed();
    ++send.attempt;
    return send.attempt < send.attempts;
}

int onReply(sd_bus_message* reply, void* userdata, sd_bus_error* /*error*/);

// Sends attempts until one is pending; false when the last one failed.
// Anything but a D-Bus failure (memory running out) leaves it, as it
// leaves mpci_send_msg's loop.
bool sendAttempts(SendInFlight& send)
{
    do
    {
        try
        {
            send.slot = startPayloadExchange(send.eid, send.request(),
                                             send.length, onReply, &send);
            return true;
        }
        catch (const sdbusplus::exception::SdBusError& e)
        {
            reportFailure(exchangeFailureLead, e);
        }
    } while (attemptFailed(send));
    return false;
}

MPCI_CATCHES_FORCED_UNWIND int onReply(sd_bus_message* reply, void* userdata,
                                       sd_bus_error* /*error*/)
{
    const auto lock = lockLibrary();
    auto* send = static_cast<SendInFlight*>(userdata);
    // This attempt's call is answered: its slot is spent.
    send->slot = sd_bus_slot_unref(send->slot);

    // Held as a span and a flag, not an optional assigned in a handler,
    // which g++ 12 at -Os takes for uninitialised.
    std::span<const uint8_t> response;
    bool answered = false;
    try
    {
        if (const auto bytes = finishPayloadExchange(reply, send->capacity))
        {
            response = *bytes;
            answered = true;
        }
        else if (attemptFailed(*send) && sendAttempts(*send))
        {
            return 0;
        }
    }
    catch (const abi::__forced_unwind&)
    {
        sends.inFlight.remove(send);
        ReleaseSend{}(send);
        throw;
    }
    catch (...)
    {
        // Memory ran out: no further attempt.
    }
    sends.inFlight.remove(send);
    const OwnedSend finished(send);
    complete(*finished, answered ? std::optional(response) : std::nullopt);
    return 0;
}

} // namespace

MPCI_CATCHES_FORCED_UNWIND bool startSend(
    uint8_t eid, const uint8_t* request, uint32_t length, uint32_t capacity,
    uint32_t attempts, SendDoneCallback done, void* context)
{
    void* block = ::operator new(sizeof(SendInFlight) + length, std::nothrow);
    if (block == nullptr)
    {
        return false;
    }
    OwnedSend send(new (block) SendInFlight{});
    send->done = done;
    send->context = context;
    send->attempts = attempts;
    send->length = static_cast<uint16_t>(length);
    send->capacity =
        static_cast<uint16_t>(std::min(capacity, MPCI_MAX_PAYLOAD));
    send->eid = eid;
    send->hasRequest = request != nullptr;
    if (length != 0 && request != nullptr)
    {
        std::memcpy(send->requestStorage(), request, length);
    }

    // Listed first: the pending call refers to it.
    sends.inFlight.pushBack(send.get());
    bool pending = false;
    try
    {
        pending = sendAttempts(*send);
    }
    catch (const abi::__forced_unwind&)
    {
        sends.inFlight.remove(send.get());
        throw;
    }
    catch (...)
    {
        // Memory ran out: no further attempt.
    }
    if (!pending)
    {
        sends.inFlight.remove(send.get());
        sends.waiting.pushBack(send.get());
        wakeForWaiting();
    }
    static_cast<void>(send.release()); // a list owns it now
    return true;
}

void failSendsInFlight()
{
    const auto lock = lockLibrary();
    struct Replacing
    {
        Replacing() noexcept
        {
            ++sends.replacing;
        }
        ~Replacing()
        {
            --sends.replacing;
        }
        Replacing(const Replacing&) = delete;
        Replacing& operator=(const Replacing&) = delete;
    } replacing;

    // Those that failed already, then those still waiting for a reply; each
    // call is cancelled before its callback runs.
    while (auto send = sends.waiting.popFront())
    {
        callDone(*send, MPCI_SEND_FAILED, nullptr, 0);
    }
    while (auto send = sends.inFlight.popFront())
    {
        send->slot = sd_bus_slot_unref(send->slot);
        callDone(*send, MPCI_SEND_FAILED, nullptr, 0);
    }
}

bool replacingConnection()
{
    return sends.replacing != 0;
}

bool sendsInFlight()
{
    return !sends.inFlight.empty();
}

bool completionWaiting()
{
    return !sends.waiting.empty();
}

bool completeWaiting()
{
    auto send = sends.waiting.popFront();
    if (!send)
    {
        return false;
    }
    callDone(*send, MPCI_SEND_FAILED, nullptr, 0);
    return true;
}

} // namespace mpci
