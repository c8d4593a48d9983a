// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "bus_error.hpp"
#include "call_log.hpp"
#include "fixture.hpp"
#include "mapper_service.hpp"
#include "mctp_responder.hpp"
#include "object_service.hpp"

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <memory>
#include <string>
#include <vector>

namespace mpci::sim
{

// The simulated services, each on a connection of its own as the real
// daemons are, all on one event loop. sd-bus dispatches every call through
// the object vtables, so its answers to what no vtable handles are its own.
class Server
{
  public:
    // Connects one connection per served service to `address`; `log` may
    // be null (no call log). Throws BusError.
    Server(const std::string& address, sd_event* event, const Fixture& fixture,
           const std::vector<Service>& served, CallLog* log);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Takes ownership of the served names; throws BusError.
    void requestNames();
    void releaseNames();

  private:
    struct Connection
    {
        Server* server;
        Service service;
        sd_bus* bus;
        sd_bus_slot* filter;
    };

    // Sees every message before sd-bus dispatches it: logs method calls and
    // gives the unreal missing-interface answer.
    static int onMessage(sd_bus_message* message, void* userdata,
                         sd_bus_error* error);
    int filter(const Connection& connection, sd_bus_message* message);

    const Fixture& fixture;
    CallLog* log;
    ObjectService objects;
    MapperService mapper;
    MctpResponder mctp;
    std::vector<std::unique_ptr<Connection>> connections;
    sd_bus_slot* inventoryManager = nullptr;
};

} // namespace mpci::sim
