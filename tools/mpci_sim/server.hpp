// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "call_log.hpp"
#include "fixture.hpp"
#include "mapper_service.hpp"
#include "mctp_responder.hpp"
#include "object_service.hpp"

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace mpci::sim
{

// A failed sd-bus step; what() names the step and the errno text.
class BusError : public std::runtime_error
{
  public:
    BusError(const std::string& step, int error);
};

// The simulated services on one connection: every method call that reaches
// this process is dispatched by its destination name, for any object path.
class Server
{
  public:
    // `log` may be null (no call log).
    Server(sd_bus* bus, sd_event* event, const Fixture& fixture,
           std::vector<Service> served, CallLog* log);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Takes ownership of the served names; throws BusError.
    void requestNames();
    void releaseNames();

  private:
    static int onCall(sd_bus_message* call, void* userdata,
                      sd_bus_error* error);
    int dispatch(sd_bus_message* call);

    sd_bus* bus;
    std::vector<Service> served;
    CallLog* log;
    ObjectService objects;
    MapperService mapper;
    MctpResponder mctp;
    sd_bus_slot* slot = nullptr;
};

} // namespace mpci::sim
