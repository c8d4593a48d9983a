// SPDX-License-Identifier: Apache-2.0
#include "sends_in_flight.hpp"

#include "mpci.h"

#include "cancellation.hpp"
#include "connection_state.hpp"
#include "dbus/async_exchange.hpp"
#include "dbus/payload_message.hpp"
#include "host_processing.hpp"
#include "library_lock.hpp"
#include "readiness.hpp"
#include "response_handover.hpp"
#include "send_attempts.hpp"

#include <systemd/sd-bus.h>

#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>

namespace mpci
{

// One send: the record and, right behind it in the same heap block, the
// request bytes.
struct SendInFlight
{
    SendInFlight* next = nullptr;
    SendInFlight* prev = nullptr;
    // The list the send is on; null while it is on none.
    SendList* list = nullptr;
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

namespace
{

// Takes a send off the list it is on, if any.
void takeOff(SendInFlight* send) noexcept
{
    if (send->list != nullptr)
    {
        send->list->remove(send);
    }
}

// Releasing a send takes it off its list and cancels its pending call: a
// late reply is dropped.
struct ReleaseSend
{
    void operator()(SendInFlight* send) const noexcept
    {
        takeOff(send);
        sd_bus_slot_unref(send->slot);
        send->~SendInFlight();
        ::operator delete(send);
    }
};
using OwnedSend = std::unique_ptr<SendInFlight, ReleaseSend>;

// The oldest send of a list, taken off it; null when it is empty.
OwnedSend popFront(SendList& list) noexcept
{
    SendInFlight* const front = list.front();
    if (front != nullptr)
    {
        takeOff(front);
    }
    return OwnedSend(front);
}

SendQueues& sends()
{
    return connectionState.sends;
}

bool roomOnTheBus()
{
    return sends().pending.size() < MPCI_MAX_ASYNC_CALLS;
}

void wakeIfDue()
{
    if (sendsDue())
    {
        refreshReadiness();
    }
}

// The completion happens whatever the host's callback throws: that is its
// own and must not cross sd-bus or the event loop.
void callDone(const SendInFlight& send, int status, uint8_t* data,
              uint32_t length)
{
    catchAllButUnwind(
        [&] { send.done(send.context, send.eid, status, data, length); },
        [](const std::exception*) {});
}

void complete(const SendInFlight& send,
              const std::optional<std::span<const uint8_t>>& response)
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
    handOverResponse(send.eid, data, length);
    callDone(send, MPCI_OK, data, length);
}

int onReply(sd_bus_message* reply, void* userdata, sd_bus_error* /*error*/);

// How an attempt's call went out.
struct Sent
{
    bool pending = false;
    // Why it did not; empty when memory ran out (no further attempt then).
    std::optional<CallFailure> failure;
};

Sent sendCall(SendInFlight& send)
{
    // Sending writes to the bus inside sd-bus.
    const CancelDeferred deferred;
    Sent sent;
    try
    {
        StartedCall started = startPayloadExchange(
            ::bus.get(),
            {send.eid, send.request(), send.length, MPCI_RESPONSE_TIMEOUT_MS},
            onReply, &send);
        sent.pending = started.succeeded();
        send.slot = sent.pending ? started.value() : nullptr;
        if (!sent.pending)
        {
            sent.failure = std::move(started.failure());
        }
    }
    catch (const std::bad_alloc&)
    {}
    return sent;
}

// Sends the next attempt of a send that is on no list. A call that goes out
// makes the send pending. One that fails at once prints the attempt's lines
// once the send is queued for its next attempt or, after its last one,
// finished: either waits for the next processing, so that no attempt is
// retried in here, and a cancel while a line is written leaves the send in
// order. Whether the call went out.
bool attempt(SendInFlight& send)
{
    Sent sent = sendCall(send);
    if (sent.pending)
    {
        sends().pending.pushBack(&send);
        return true;
    }
    const bool another =
        sent.failure &&
        anotherAttempt(send.attempt, send.attempts, *sent.failure);
    (another ? sends().queued : sends().finished).pushBack(&send);
    wakeIfDue();
    if (sent.failure)
    {
        reportFailedAttempt(*sent.failure);
    }
    return false;
}

// Sends the queued attempts that have room on the bus, in order; stops at
// the first that fails at once, which leaves the rest to the processing.
void fillTheBus()
{
    while (roomOnTheBus() && !sends().queued.empty())
    {
        SendInFlight* const next = sends().queued.front();
        takeOff(next);
        if (!attempt(*next))
        {
            return;
        }
    }
}

// Where the host processes the connection itself and it closed (the bus
// went away), no processing will come for the sends that wait: each would
// fail at once anyway, so they complete now, in this reply's processing.
void settleIfUnprocessed()
{
    if (nothingProcesses())
    {
        failWaitingSends();
    }
}

int onReply(sd_bus_message* reply, void* userdata, sd_bus_error* /*error*/)
{
    const auto lock = lockLibrary();
    // This attempt's call is answered: its slot is spent, and the send is
    // the handler's until it is placed again.
    OwnedSend send(static_cast<SendInFlight*>(userdata));
    takeOff(send.get());
    send->slot = sd_bus_slot_unref(send->slot);

    std::optional<Outcome<std::span<const uint8_t>>> outcome;
    try
    {
        outcome.emplace(finishPayloadExchange(reply, send->capacity));
    }
    catch (const std::bad_alloc&)
    {}
    std::optional<std::span<const uint8_t>> response;
    if (outcome && *outcome)
    {
        response = outcome->value();
    }
    else if (outcome)
    {
        reportFailedAttempt(outcome->failure());
        if (anotherAttempt(send->attempt, send->attempts, outcome->failure()))
        {
            // The next attempt goes out at once, in the room this one left.
            // One that fails at once waits for the next processing, as the
            // queued ones behind it do: none is tried twice in one step.
            if (attempt(*send.release()))
            {
                fillTheBus();
            }
            settleIfUnprocessed();
            return 0;
        }
    }
    fillTheBus();
    complete(*send, response);
    settleIfUnprocessed();
    return 0;
}

} // namespace

void SendList::pushBack(SendInFlight* send) noexcept
{
    send->prev = tail;
    send->next = nullptr;
    send->list = this;
    (tail != nullptr ? tail->next : head) = send;
    tail = send;
    ++count;
}

void SendList::remove(SendInFlight* send) noexcept
{
    (send->prev != nullptr ? send->prev->next : head) = send->next;
    (send->next != nullptr ? send->next->prev : tail) = send->prev;
    send->next = send->prev = nullptr;
    send->list = nullptr;
    --count;
}

void dropSends() noexcept
{
    for (SendList* list :
         {&sends().finished, &sends().pending, &sends().queued})
    {
        while (popFront(*list))
        {}
    }
}

bool startSend(const SendRequest& request, SendDoneCallback done, void* context)
{
    const PayloadRequest& payload = request.payload;
    void* block =
        ::operator new(sizeof(SendInFlight) + payload.length, std::nothrow);
    if (block == nullptr)
    {
        return false;
    }
    OwnedSend send(new (block) SendInFlight{});
    send->done = done;
    send->context = context;
    send->attempts = request.attempts;
    send->length = payload.length;
    send->capacity = request.capacity;
    send->eid = payload.eid;
    send->hasRequest = payload.bytes != nullptr;
    if (payload.length != 0 && payload.bytes != nullptr)
    {
        std::memcpy(send->requestStorage(), payload.bytes, payload.length);
    }

    // Behind the sends that wait already, or when the bus has no room.
    if (!sends().queued.empty() || !roomOnTheBus())
    {
        sends().queued.pushBack(send.release());
        return true;
    }
    // Until the call returns, the send is the caller's: a cancel while a
    // failure line is written drops it, and done never runs.
    attempt(*send);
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
            ++sends().replacing;
        }
        ~Replacing()
        {
            --sends().replacing;
        }
        Replacing(const Replacing&) = delete;
        Replacing& operator=(const Replacing&) = delete;
    } replacing;

    // Those that failed already, those waiting for a reply, in the order
    // their calls went out, then those waiting to be sent; each call is
    // cancelled before its callback runs.
    for (SendList* list :
         {&sends().finished, &sends().pending, &sends().queued})
    {
        while (auto send = popFront(*list))
        {
            send->slot = sd_bus_slot_unref(send->slot);
            callDone(*send, MPCI_SEND_FAILED, nullptr, 0);
        }
    }
}

void failWaitingSends()
{
    for (SendList* list : {&sends().finished, &sends().queued})
    {
        while (auto send = popFront(*list))
        {
            callDone(*send, MPCI_SEND_FAILED, nullptr, 0);
        }
    }
}

bool failingSendsInFlight()
{
    return sends().replacing != 0;
}

bool sendCallsPending()
{
    return !sends().pending.empty();
}

bool sendsDue()
{
    return !sends().finished.empty() ||
           (!sends().queued.empty() && roomOnTheBus());
}

bool advanceSends()
{
    if (auto send = popFront(sends().finished))
    {
        callDone(*send, MPCI_SEND_FAILED, nullptr, 0);
        return true;
    }
    if (sends().queued.empty() || !roomOnTheBus())
    {
        return false;
    }
    SendInFlight* const next = sends().queued.front();
    takeOff(next);
    attempt(*next);
    return true;
}

} // namespace mpci
