// SPDX-License-Identifier: Apache-2.0
#include "mctp/mctp_responder.hpp"

#include "bmc_names.hpp"
#include "fixture/value_writer.hpp"
#include "shared/bus_error.hpp"
#include "shared/call_match.hpp"
#include "shared/reply.hpp"

#include <ctime>
#include <string>

namespace mpci::sim
{

namespace
{

// The request's payload, read again from the call message (also when the
// reply was delayed), without copying it.
int readPayload(sd_bus_message* call, const void** data, std::size_t* size)
{
    int r = sd_bus_message_rewind(call, 1);
    if (r >= 0)
    {
        r = sd_bus_message_skip(call, "y");
    }
    if (r >= 0)
    {
        r = sd_bus_message_read_array(call, 'y', data, size);
    }
    return r;
}

int appendBytes(sd_bus_message* call, sd_bus_message* reply,
                const Outcome& outcome)
{
    switch (outcome.kind)
    {
        case Outcome::Kind::respond:
            return sd_bus_message_append_array(reply, 'y', outcome.bytes.data(),
                                               outcome.bytes.size());
        case Outcome::Kind::respondLength:
        {
            void* space = nullptr;
            int r = sd_bus_message_append_array_space(reply, 'y',
                                                      outcome.length, &space);
            auto* bytes = static_cast<std::uint8_t*>(space);
            for (std::uint32_t i = 0; r >= 0 && i < outcome.length; ++i)
            {
                bytes[i] = static_cast<std::uint8_t>(i & 0xff);
            }
            return r;
        }
        default: // echo
        {
            const void* data = nullptr;
            std::size_t size = 0;
            int r = readPayload(call, &data, &size);
            return r < 0 ? r
                         : sd_bus_message_append_array(reply, 'y', data, size);
        }
    }
}

bool responseIsEmpty(sd_bus_message* call, const Outcome& outcome)
{
    switch (outcome.kind)
    {
        case Outcome::Kind::respond:
            return outcome.bytes.empty();
        case Outcome::Kind::respondLength:
            return outcome.length == 0;
        default: // echo
        {
            const void* data = nullptr;
            std::size_t size = 0;
            return readPayload(call, &data, &size) >= 0 && size == 0;
        }
    }
}

} // namespace

int deliverOutcome(sd_bus_message* call, const Outcome& outcome)
{
    switch (outcome.kind)
    {
        case Outcome::Kind::error:
            return replyError(call, outcome.error);
        case Outcome::Kind::reply:
            return replyValues(call, outcome.args);
        case Outcome::Kind::noResponse:
            return replyError(call, daemonFailure());
        default:
            if (responseIsEmpty(call, outcome))
            {
                return replyError(call, daemonFailure());
            }
            return replyWith(call, [call, &outcome](sd_bus_message* reply) {
                int r = appendBytes(call, reply, outcome);
                return r < 0 ? r : appendValues(reply, outcome.extra);
            });
    }
}

int emitEndpointMessage(sd_bus* bus, std::uint8_t eid, std::uint8_t tag,
                        bool tagOwner, const std::vector<std::uint8_t>& payload)
{
    sd_bus_message* signal = nullptr;
    int r = sd_bus_message_new_signal(bus, &signal, bmc::mctpPath,
                                      bmc::mctpInterface, bmc::messageSignal);
    const std::uint8_t type = payload.empty() ? 0 : payload.front();
    if (r >= 0)
    {
        r = sd_bus_message_append(signal, "yyyb", type, eid, tag,
                                  tagOwner ? 1 : 0);
    }
    if (r >= 0)
    {
        r = sd_bus_message_append_array(signal, 'y', payload.data(),
                                        payload.size());
    }
    if (r >= 0)
    {
        r = sd_bus_send(bus, signal, nullptr);
    }
    sd_bus_message_unref(signal);
    return r;
}

int deliverAnswer(sd_bus_message* call, const AnswerOutcome& answer)
{
    if (answer.fails)
    {
        return replyError(call, answer.error);
    }
    return sd_bus_reply_method_return(call, "i", answer.status);
}

MctpResponder::MctpResponder(const MctpFixture& fixture, sd_event* event) :
    fixture(fixture), event(event)
{}

MctpResponder::~MctpResponder()
{
    for (Pending& held : pending)
    {
        sd_event_source_disable_unref(held.timer);
        sd_bus_message_unref(held.call);
    }
    sd_bus_slot_unref(slot);
}

void MctpResponder::serve(sd_bus* bus)
{
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        // Declared for introspection and for sd-bus's own answer to wrong
        // arguments; well-formed calls are answered before dispatch
        // (answer()), as sd-bus would refuse the fixture's replies that
        // carry other arguments than "ay".
        SD_BUS_METHOD(bmc::payloadMethod, "yayq", "ay",
                      &MctpResponder::onSendReceive, 0),
        SD_BUS_METHOD(bmc::answerMethod, "yybay", "i", &MctpResponder::onSend,
                      0),
        SD_BUS_VTABLE_END,
    };
    const std::string path(bmc::mctpPath);
    const std::string interface(bmc::mctpInterface);
    if (int r = sd_bus_add_object_vtable(bus, &slot, path.c_str(),
                                         interface.c_str(), vtable, this);
        r < 0)
    {
        throw BusError("sd_bus_add_object_vtable " + path, r);
    }
}

int MctpResponder::answer(sd_bus_message* call)
{
    if (!isCall(call, bmc::mctpPath, bmc::mctpInterface, bmc::payloadMethod,
                "yayq"))
    {
        return 0;
    }
    return sendReceive(call);
}

bool MctpResponder::isExchange(sd_bus_message* call)
{
    return sd_bus_message_is_method_call(call, bmc::mctpInterface,
                                         bmc::payloadMethod) > 0;
}

int MctpResponder::onSendReceive(sd_bus_message* call, void* userdata,
                                 sd_bus_error* /*error*/)
{
    return static_cast<MctpResponder*>(userdata)->sendReceive(call);
}

const Outcome& MctpResponder::nextOutcome(std::uint8_t eid)
{
    auto found = fixture.endpoints.find(eid);
    if (found == fixture.endpoints.end())
    {
        return fixture.unknownEid;
    }
    const Endpoint& endpoint = found->second;
    const std::uint64_t n = callCount[eid]++;
    if (n < endpoint.failFirst)
    {
        return failFirstOutcome();
    }
    const std::uint64_t step = n - endpoint.failFirst;
    const std::size_t length = endpoint.script.size();
    if (step < length)
    {
        return endpoint.script[step];
    }
    if (endpoint.repeat)
    {
        return endpoint.script[step % length];
    }
    return endpoint.fallback;
}

int MctpResponder::sendReceive(sd_bus_message* call)
{
    // sd-bus has checked the signature (yayq) against the vtable.
    std::uint8_t eid = 0;
    std::uint16_t timeoutMs = 0;
    int r = sd_bus_message_read_basic(call, 'y', &eid);
    if (r >= 0)
    {
        r = sd_bus_message_skip(call, "ay");
    }
    if (r >= 0)
    {
        r = sd_bus_message_read_basic(call, 'q', &timeoutMs);
    }
    if (r < 0)
    {
        return r;
    }
    const Outcome& outcome = nextOutcome(eid);
    // A silent endpoint: the daemon waits as long as the caller asked.
    const std::uint64_t delayMs =
        std::uint64_t{outcome.delayMs} +
        (outcome.kind == Outcome::Kind::noResponse ? timeoutMs : 0);
    if (delayMs > 0)
    {
        return delay(call, outcome, delayMs);
    }
    return deliverOutcome(call, outcome);
}

int MctpResponder::onSend(sd_bus_message* call, void* userdata,
                          sd_bus_error* /*error*/)
{
    // sd-bus has checked the signature (yybay) against the vtable.
    std::uint8_t eid = 0;
    if (const int r = sd_bus_message_read_basic(call, 'y', &eid); r < 0)
    {
        return r;
    }
    auto* responder = static_cast<MctpResponder*>(userdata);
    // The daemon knows no other endpoints than its own.
    static const AnswerOutcome unknown{-1, false, {}, 0};
    const auto found = responder->fixture.endpoints.find(eid);
    const AnswerOutcome& answer = found == responder->fixture.endpoints.end()
                                      ? unknown
                                      : found->second.answer;
    if (answer.delayMs > 0)
    {
        return responder->hold(call, nullptr, &answer, answer.delayMs);
    }
    return deliverAnswer(call, answer);
}

int MctpResponder::delay(sd_bus_message* call, const Outcome& outcome,
                         std::uint64_t delayMs)
{
    return hold(call, &outcome, nullptr, delayMs);
}

int MctpResponder::hold(sd_bus_message* call, const Outcome* outcome,
                        const AnswerOutcome* answer, std::uint64_t delayMs)
{
    auto held = pending.insert(
        pending.end(),
        Pending{this, sd_bus_message_ref(call), outcome, answer, nullptr, {}});
    held->self = held;
    // Accuracy 1 us: sd-event's default (0) lets a timer fire up to 250 ms
    // late, which would blur delays of a few milliseconds and their order.
    const int r = sd_event_add_time_relative(
        event, &held->timer, CLOCK_MONOTONIC, delayMs * 1000, 1,
        &MctpResponder::onTimer, &*held);
    if (r < 0)
    {
        sd_bus_message_unref(held->call);
        pending.erase(held);
        return r;
    }
    return 1;
}

int MctpResponder::onTimer(sd_event_source* /*source*/, std::uint64_t /*usec*/,
                           void* userdata)
{
    auto* held = static_cast<Pending*>(userdata);
    // A failed send (the caller is gone) is no reason to stop serving.
    if (held->answer != nullptr)
    {
        deliverAnswer(held->call, *held->answer);
    }
    else
    {
        deliverOutcome(held->call, *held->outcome);
        if (held->outcome->answersLate)
        {
            // The endpoint's response came after the daemon gave up on it.
            std::uint8_t eid = 0;
            if (sd_bus_message_rewind(held->call, 1) >= 0 &&
                sd_bus_message_read_basic(held->call, 'y', &eid) >= 0)
            {
                emitEndpointMessage(sd_bus_message_get_bus(held->call), eid,
                                    held->outcome->lateTag, false,
                                    held->outcome->lateResponse);
            }
        }
    }
    sd_bus_message_unref(held->call);
    // Freeing a source from its own callback is safe in sd-event.
    sd_event_source_disable_unref(held->timer);
    held->responder->pending.erase(held->self);
    return 0;
}

} // namespace mpci::sim
