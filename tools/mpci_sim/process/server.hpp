// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "control/control_service.hpp"
#include "mapper/mapper_service.hpp"
#include "mctp/mctp_responder.hpp"
#include "objects/object_service.hpp"
#include "process/board.hpp"
#include "process/call_log.hpp"
#include "process/timeline_runner.hpp"
#include "shared/actions.hpp"
#include "shared/bus_error.hpp"

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <memory>
#include <string>
#include <vector>

namespace mpci::sim
{

// The simulated services, each on a connection of its own as the real
// daemons are, and the control service on one more, all on one event loop.
// sd-bus dispatches every call through the object vtables, so its answers
// to what no vtable handles are its own.
class Server : public Actions
{
  public:
    // Connects one connection per served service to `address`, and one for
    // the control service, which asks for `controlName` at once (queued
    // behind another simulator that has it); `log` may be null (no call
    // log). Throws BusError.
    Server(const std::string& address, sd_event* event, const Board& board,
           const std::vector<Service>& served, const std::string& controlName,
           CallLog* log);
    ~Server() override;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Takes ownership of the served names; throws BusError.
    void requestNames();
    void releaseNames();

    // Starts the fixture's timelines that start at load.
    void startTimelines();

    void perform(const Action& action) override;

  private:
    struct Connection
    {
        Server* server;
        Service service;
        sd_bus* bus;
        sd_bus_slot* filter;
        sd_bus_slot* manager;
        sd_event_source* returnTimer; // a LeaveBus's way back
    };

    // Sees every message before sd-bus dispatches it: logs method calls and
    // gives the unreal missing-interface answer.
    static int onMessage(sd_bus_message* message, void* userdata,
                         sd_bus_error* error);
    int filter(const Connection& connection, sd_bus_message* message);
    Connection& connectionOf(Service service);
    void leave(const LeaveBus& leave);
    void join(Service service);
    void sendMessage(const EndpointMessage& message);
    static int onReturn(sd_event_source* source, std::uint64_t usec,
                        void* userdata);

    sd_event* event;
    CallLog* log;
    ObjectService objects;
    MapperService mapper;
    MctpResponder mctp;
    // Each holds on to the other: the control interface starts timelines
    // through the runner, which tells it when one has finished.
    ControlService control;
    TimelineRunner timelines;
    std::vector<std::unique_ptr<Connection>> connections;
    std::string controlName;
    sd_bus* controlBus = nullptr;
};

} // namespace mpci::sim
