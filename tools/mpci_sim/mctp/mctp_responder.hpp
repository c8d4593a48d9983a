// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "mctp/mctp_fixture.hpp"

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

namespace mpci::sim
{

// Serves xyz.openbmc_project.MCTP.Base at /xyz/openbmc_project/mctp: each
// SendReceiveMctpMessagePayload call gets the next outcome of its endpoint,
// each SendMctpMessagePayload its endpoint's answer (-1 for an unknown
// EID).
class MctpResponder
{
  public:
    MctpResponder(const MctpFixture& fixture, sd_event* event);
    ~MctpResponder();
    MctpResponder(const MctpResponder&) = delete;
    MctpResponder& operator=(const MctpResponder&) = delete;

    // Registers the daemon's method on `bus`; throws BusError.
    void serve(sd_bus* bus);

    // Answers `call` when it is a well-formed SendReceiveMctpMessagePayload
    // call: 1 once answered or held back, 0 when it is none (sd-bus
    // dispatches it), or a negative errno.
    int answer(sd_bus_message* call);

    // Whether `call` is a payload exchange (well-formed or not).
    static bool isExchange(sd_bus_message* call);
    // How many exchanges wait for their delayed answer.
    size_t held() const
    {
        return pending.size();
    }

  private:
    // A reply held back by delayMs; the call message stays referenced until
    // the timer answers it.
    struct Pending
    {
        MctpResponder* responder = nullptr;
        sd_bus_message* call = nullptr;
        const Outcome* outcome = nullptr;
        // Set instead of `outcome` for a SendMctpMessagePayload.
        const AnswerOutcome* answer = nullptr;
        sd_event_source* timer = nullptr;
        std::list<Pending>::iterator self;
    };

    static int onSendReceive(sd_bus_message* call, void* userdata,
                             sd_bus_error* error);
    int sendReceive(sd_bus_message* call);
    static int onSend(sd_bus_message* call, void* userdata,
                      sd_bus_error* error);
    int hold(sd_bus_message* call, const Outcome* outcome,
             const AnswerOutcome* answer, std::uint64_t delayMs);
    const Outcome& nextOutcome(std::uint8_t eid);
    int delay(sd_bus_message* call, const Outcome& outcome,
              std::uint64_t delayMs);
    static int onTimer(sd_event_source* source, std::uint64_t usec,
                       void* userdata);

    const MctpFixture& fixture;
    sd_event* event;
    std::array<std::uint64_t, 256> callCount{};
    std::list<Pending> pending;
    sd_bus_slot* slot = nullptr;
};

// Sends the reply that `outcome` describes to `call`: as the real daemon, a
// response without bytes and a silent endpoint fail with IOError.
int deliverOutcome(sd_bus_message* call, const Outcome& outcome);

// Broadcasts MessageReceivedSignal from `bus`, as the daemon signals a
// message no call waits for: the type is the payload's first byte (0 for
// none). A negative errno when it cannot be sent.
int emitEndpointMessage(sd_bus* bus, std::uint8_t eid, std::uint8_t tag,
                        bool tagOwner,
                        const std::vector<std::uint8_t>& payload);

// Sends the SendMctpMessagePayload reply that `answer` describes.
int deliverAnswer(sd_bus_message* call, const AnswerOutcome& answer);

} // namespace mpci::sim
