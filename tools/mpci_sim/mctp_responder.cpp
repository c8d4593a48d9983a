// SPDX-License-Identifier: Apache-2.0
#include "mctp_responder.hpp"

#include "reply.hpp"
#include "value_writer.hpp"

#include <cstring>
#include <ctime>

namespace mpci::sim
{

namespace
{

// The request's payload, read again from the call message (also when the
// reply was delayed), without copying it.
int readPayload(sd_bus_message* call, const void** data, std::size_t* size)
{
    // Goes back to the start of the whole message, since sendReceive() has already read it to the
    // end.
    int r = sd_bus_message_rewind(call, 1);
    if (r >= 0)
    {
        r = sd_bus_message_skip(call, "y");
    }
    if (r >= 0)
    {
        // `data` points into the message itself, so it may be used only while the call is
        // referenced.
        r = sd_bus_message_read_array(call, 'y', data, size);
    }
    return r;
}

// Appends just the "ay" part of the reply. deliverOutcome() has dealt with errors, free-form
// replies and silence before, so they do not get here.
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
            // Fills the array with a counting pattern: a length of 258 ends in 0xff, 0x00, 0x01.
            // If no space was given, r is negative and nothing is written.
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

} // namespace

int deliverOutcome(sd_bus_message* call, const Outcome& outcome)
{
    switch (outcome.kind)
    {
        case Outcome::Kind::error:
            return replyError(call, outcome.error);
        case Outcome::Kind::reply:
            return replyValues(call, outcome.args);
        default:
            return replyWith(call, [call, &outcome](sd_bus_message* reply) {
                int r = appendBytes(call, reply, outcome);
                return r < 0 ? r : appendValues(reply, outcome.extra);
            });
    }
}

MctpResponder::MctpResponder(const Fixture& fixture, sd_event* event) :
    fixture(fixture), event(event)
{}

MctpResponder::~MctpResponder()
{
    for (Pending& held : pending)
    {
        sd_event_source_disable_unref(held.timer);
        sd_bus_message_unref(held.call);
    }
}

int MctpResponder::handle(sd_bus_message* call)
{
    const char* member = sd_bus_message_get_member(call);
    if (std::strcmp(member, "SendReceiveMctpMessagePayload") == 0)
    {
        return sendReceive(call);
    }
    return sd_bus_reply_method_errorf(
        call, SD_BUS_ERROR_UNKNOWN_METHOD,
        "Method '%s' of xyz.openbmc_project.MCTP.Base is not simulated.",
        member);
}

// Chooses by how many calls this endpoint has had. With failFirst 2 and a script of 3, calls 0 and
// 1 fail and calls 2 to 4 get steps 0 to 2; call 5 gets step 0 again with `repeat`, else the
// fallback. The result must outlive a delayed call, as delay() keeps its address.
const Outcome& MctpResponder::nextOutcome(std::uint8_t eid)
{
    auto found = fixture.endpoints.find(eid);
    if (found == fixture.endpoints.end())
    {
        return fixture.unknownEid;
    }
    const Endpoint& endpoint = found->second;
    // Counted when the call arrives and not when it is answered, so delays do not change which
    // call gets which step.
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
    std::uint8_t eid = 0;
    if (sd_bus_message_has_signature(call, "yayq") <= 0 ||
        sd_bus_message_read_basic(call, 'y', &eid) < 0)
    {
        return sd_bus_reply_method_errorf(
            call, SD_BUS_ERROR_INVALID_ARGS,
            "SendReceiveMctpMessagePayload takes (yayq), not (%s).",
            sd_bus_message_get_signature(call, 1));
    }
    const Outcome& outcome = nextOutcome(eid);
    if (outcome.delayMs > 0)
    {
        return delay(call, outcome);
    }
    return deliverOutcome(call, outcome);
}

int MctpResponder::delay(sd_bus_message* call, const Outcome& outcome)
{
    auto held = pending.insert(
        pending.end(),
        Pending{this, sd_bus_message_ref(call), &outcome, nullptr, {}});
    held->self = held;
    // Accuracy 1 us: sd-event's default (0) lets a timer fire up to 250 ms
    // late, which would blur delays of a few milliseconds and their order.
    const int r = sd_event_add_time_relative(
        event, &held->timer, CLOCK_MONOTONIC,
        std::uint64_t{outcome.delayMs} * 1000, 1, &MctpResponder::onTimer,
        &*held);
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
    deliverOutcome(held->call, *held->outcome);
    // Released only after the reply, since an echo reads its payload from the call.
    sd_bus_message_unref(held->call);
    // Freeing a source from its own callback is safe in sd-event.
    sd_event_source_disable_unref(held->timer);
    // Comes last, because it destroys the entry that `held` points to.
    held->responder->pending.erase(held->self);
    return 0;
}

} // namespace mpci::sim
