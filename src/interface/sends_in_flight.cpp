// SPDX-License-Identifier: Apache-2.0
#include "sends_in_flight.hpp"

#include "mpci.h"

#include "cancellation.hpp"
#include "connection_state.hpp"
#include "dbus/async_exchange.hpp"
#include "dbus/exchange_errno.hpp"
#include "dbus/late_replies.hpp"
#include "dbus/payload_message.hpp"
#include "exchange_request.hpp"
#include "host_processing.hpp"
#include "library_lock.hpp"
#include "readiness.hpp"
#include "response_handover.hpp"
#include "send_attempts.hpp"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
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
    // Set instead of done for an exchange (mpci_exchange_async).
    ExchangeDoneCallback exchangeDone = nullptr;
    void* context = nullptr;
    uint32_t attempts = 0;
    uint32_t attempt = 0;
    // An exchange's: how many of its calls went out, when the last one did
    // (CLOCK_MONOTONIC, us), when its pause ends, the last attempt's errno
    // value (negative), and its pause in ms.
    uint32_t sent = 0;
    uint64_t startedUs = 0;
    uint64_t dueUs = 0;
    int result = 0;
    uint16_t retryDelayMs = 0;
    // The daemon's wait and the call's timeout (0: sd-bus's); a send's are
    // MPCI_RESPONSE_TIMEOUT_MS and 0.
    uint16_t waitMs = MPCI_RESPONSE_TIMEOUT_MS;
    uint64_t callTimeoutUs = 0;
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

// A send's heap block is kept for the next one when its request is short
// (as most are): a host that keeps sends flowing then asks the heap for
// nothing per send, as one of raw sd-bus's own calls does not. Blocks of
// short requests all have room for `shortRequest` bytes; a few spare ones
// are kept, linked through `next`, while the lock is held.
constexpr uint16_t shortRequest = 64;
constexpr unsigned maxSpareBlocks = 4;

struct SpareBlocks
{
    SendInFlight* first = nullptr;
    unsigned count = 0;
};
SpareBlocks spareBlocks;

void* sendBlock(uint16_t length) noexcept
{
    if (length <= shortRequest && spareBlocks.first != nullptr)
    {
        SendInFlight* const spare = spareBlocks.first;
        spareBlocks.first = spare->next;
        --spareBlocks.count;
        spare->~SendInFlight();
        return spare;
    }
    return ::operator new(sizeof(SendInFlight) + std::max(length, shortRequest),
                          std::nothrow);
}

void freeSpareBlocks() noexcept
{
    while (SendInFlight* const spare = spareBlocks.first)
    {
        spareBlocks.first = spare->next;
        spare->~SendInFlight();
        ::operator delete(spare);
    }
    spareBlocks.count = 0;
}

// Releasing a send takes it off its list and cancels its pending call: a
// late reply is dropped.
struct ReleaseSend
{
    void operator()(SendInFlight* send) const noexcept
    {
        takeOff(send);
        sd_bus_slot_unref(send->slot);
        const bool spare = send->length <= shortRequest &&
                           spareBlocks.count < maxSpareBlocks;
        send->~SendInFlight();
        if (!spare)
        {
            ::operator delete(send);
            return;
        }
        auto* block = new (send) SendInFlight{};
        block->next = spareBlocks.first;
        spareBlocks.first = block;
        ++spareBlocks.count;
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

void callExchangeDone(const SendInFlight& send, int result, const uint8_t* data,
                      uint32_t length)
{
    catchAllButUnwind(
        [&] {
        send.exchangeDone(send.context, send.eid, result, data, length,
                          send.sent);
        },
        [](const std::exception*) {});
}

// A send ends without a response: status 6, or for an exchange `result`.
void fail(const SendInFlight& send, int result)
{
    if (send.exchangeDone != nullptr)
    {
        callExchangeDone(send, result, nullptr, 0);
        return;
    }
    callDone(send, MPCI_SEND_FAILED, nullptr, 0);
}

void complete(const SendInFlight& send,
              const std::optional<std::span<const uint8_t>>& response)
{
    if (send.exchangeDone != nullptr)
    {
        if (response && send.result == 0)
        {
            callExchangeDone(send, 0, response->data(),
                             static_cast<uint32_t>(response->size()));
            return;
        }
        callExchangeDone(send, send.result, nullptr, 0);
        return;
    }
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
        if (send.exchangeDone != nullptr)
        {
            send.startedUs = nowUs();
        }
        StartedCall started = startPayloadExchange(
            ::bus.get(),
            {send.eid, send.request(), send.length, send.waitMs,
             send.callTimeoutUs},
            onReply, &send);
        sent.pending = started.succeeded();
        send.slot = sent.pending ? started.value() : nullptr;
        send.sent += sent.pending ? 1 : 0;
        if (!sent.pending)
        {
            sent.failure = std::move(started.failure());
        }
    }
    catch (const std::bad_alloc&)
    {}
    return sent;
}

bool attemptExchange(SendInFlight& send);

// Sends the next attempt of a send that is on no list. A call that goes out
// makes the send pending. One that fails at once prints the attempt's lines
// once the send is queued for its next attempt or, after its last one,
// finished: either waits for the next processing, so that no attempt is
// retried in here, and a cancel while a line is written leaves the send in
// order. Whether the call went out.
bool attempt(SendInFlight& send)
{
    if (send.exchangeDone != nullptr)
    {
        return attemptExchange(send);
    }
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

// Places an exchange, which is on no list, for its next attempt: at once
// when it has no pause, else once the pause is over.
void queueNextAttempt(SendInFlight& send)
{
    if (send.retryDelayMs == 0)
    {
        sends().queued.pushBack(&send);
        return;
    }
    send.dueUs = nowUs() + uint64_t{send.retryDelayMs} * 1000;
    sends().delayed.pushBack(&send);
}

// attempt() for an exchange: the same lists, no lines, and its own verdict
// on whether another attempt follows.
bool attemptExchange(SendInFlight& send)
{
    Sent sent = sendCall(send);
    if (sent.pending)
    {
        sends().pending.pushBack(&send);
        return true;
    }
    send.result =
        sent.failure ? -exchangeErrno(*sent.failure, 0, send.waitMs) : -ENOMEM;
    if (anotherExchangeAttempt(send.attempt, send.attempts, -send.result))
    {
        queueNextAttempt(send);
    }
    else
    {
        sends().finished.pushBack(&send);
    }
    wakeIfDue();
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

// The errno value (negative) an exchange's reply ends its attempt with.
int exchangeResult(
    const SendInFlight& send,
    const std::optional<Outcome<std::span<const uint8_t>>>& outcome)
{
    if (!outcome)
    {
        return -ENOMEM;
    }
    if (!*outcome)
    {
        return -exchangeErrno(outcome->failure(), nowUs() - send.startedUs,
                              send.waitMs);
    }
    return outcome->value().empty() ? -ENODATA : 0;
}

// onReply for an exchange: a further attempt goes out at once or waits for
// its pause; the completion prints nothing and hands nothing on.
int onExchangeReply(
    OwnedSend send,
    const std::optional<Outcome<std::span<const uint8_t>>>& outcome)
{
    send->result = exchangeResult(*send, outcome);
    if (send->result != 0 &&
        anotherExchangeAttempt(send->attempt, send->attempts, -send->result))
    {
        if (send->retryDelayMs != 0)
        {
            queueNextAttempt(*send.release());
            fillTheBus();
            wakeIfDue();
        }
        else if (attempt(*send.release()))
        {
            fillTheBus();
        }
        settleIfUnprocessed();
        return 0;
    }
    fillTheBus();
    std::optional<std::span<const uint8_t>> response;
    if (send->result == 0)
    {
        response = outcome->value();
    }
    complete(*send, response);
    settleIfUnprocessed();
    return 0;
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
    if (send->exchangeDone != nullptr)
    {
        return onExchangeReply(std::move(send), outcome);
    }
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
    for (SendList* list : {&sends().finished, &sends().pending, &sends().queued,
                           &sends().delayed})
    {
        while (popFront(*list))
        {}
    }
    freeSpareBlocks();
}

namespace
{

// A send of `request`, on no list yet, with its request bytes copied; null
// when memory ran out.
OwnedSend newSend(const SendRequest& request, void* context)
{
    const PayloadRequest& payload = request.payload;
    void* block = sendBlock(payload.length);
    if (block == nullptr)
    {
        return nullptr;
    }
    OwnedSend send(new (block) SendInFlight{});
    send->context = context;
    send->attempts = request.attempts;
    send->length = payload.length;
    send->capacity = request.capacity;
    send->eid = payload.eid;
    send->waitMs = payload.waitMs;
    send->callTimeoutUs = payload.callTimeoutUs;
    send->hasRequest = payload.bytes != nullptr;
    if (payload.length != 0 && payload.bytes != nullptr)
    {
        std::memcpy(send->requestStorage(), payload.bytes, payload.length);
    }
    return send;
}

// Sends the first attempt, or queues it behind the sends that wait already
// or when the bus has no room.
void launch(OwnedSend send)
{
    if (!sends().queued.empty() || !roomOnTheBus())
    {
        sends().queued.pushBack(send.release());
        return;
    }
    // Until the call returns, the send is the caller's: a cancel while a
    // failure line is written drops it, and done never runs.
    attempt(*send);
    static_cast<void>(send.release()); // a list owns it now
}

} // namespace

bool startExchange(const SendRequest& request, uint16_t retryDelayMs,
                   ExchangeDoneCallback done, void* context)
{
    OwnedSend send = newSend(request, context);
    if (!send)
    {
        return false;
    }
    send->exchangeDone = done;
    send->retryDelayMs = retryDelayMs;
    launch(std::move(send));
    return true;
}

bool startSend(const SendRequest& request, SendDoneCallback done, void* context)
{
    OwnedSend send = newSend(request, context);
    if (!send)
    {
        return false;
    }
    send->done = done;
    launch(std::move(send));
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
    for (SendList* list : {&sends().finished, &sends().pending, &sends().queued,
                           &sends().delayed})
    {
        while (auto send = popFront(*list))
        {
            send->slot = sd_bus_slot_unref(send->slot);
            // An exchange that failed already ends as it did.
            fail(*send, list == &sends().finished ? send->result : -ECANCELED);
        }
    }
}

void failWaitingSends()
{
    for (SendList* list :
         {&sends().finished, &sends().queued, &sends().delayed})
    {
        while (auto send = popFront(*list))
        {
            fail(*send, list == &sends().finished ? send->result : -ENOTCONN);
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

uint64_t sendsDeadline()
{
    uint64_t earliest = UINT64_MAX;
    for (const SendInFlight* send = sends().delayed.front(); send != nullptr;
         send = send->next)
    {
        earliest = std::min(earliest, send->dueUs);
    }
    return earliest;
}

namespace
{

// Queues, in the order their pauses end, the exchanges whose pause is
// over.
void endPauses()
{
    if (sends().delayed.empty())
    {
        return;
    }
    const uint64_t now = nowUs();
    while (sendsDeadline() <= now)
    {
        SendInFlight* due = sends().delayed.front();
        for (SendInFlight* send = due; send != nullptr; send = send->next)
        {
            due = send->dueUs < due->dueUs ? send : due;
        }
        takeOff(due);
        sends().queued.pushBack(due);
    }
}

} // namespace

bool sendsDue()
{
    const bool pauseOver = !sends().delayed.empty() &&
                           sendsDeadline() <= nowUs();
    return !sends().finished.empty() ||
           ((!sends().queued.empty() || pauseOver) && roomOnTheBus());
}

bool advanceSends()
{
    if (auto send = popFront(sends().finished))
    {
        fail(*send, send->result);
        return true;
    }
    endPauses();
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
