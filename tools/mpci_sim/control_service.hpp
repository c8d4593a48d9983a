// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "actions.hpp"
#include "fixture.hpp"
#include "timeline_runner.hpp"

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <string>

namespace mpci::sim
{

// The simulator's control interface, org.mpci.Sim.Control at /org/mpci/Sim:
// run-time changes of the simulated services, and the fixture's timelines.
// Its calls are not in the call log: they are the test's, not the
// library's.
class ControlService
{
  public:
    ControlService(const Fixture& fixture, sd_event* event, Actions& actions);
    ~ControlService();
    ControlService(const ControlService&) = delete;
    ControlService& operator=(const ControlService&) = delete;

    // Registers the control object on `bus`; throws BusError.
    void serve(sd_bus* bus);

    // Starts the timelines that start at load; throws BusError.
    void startAtLoad();

  private:
    using Handler = int (ControlService::*)(sd_bus_message* call,
                                            sd_bus_error* error);
    template <Handler handler>
    static int dispatch(sd_bus_message* call, void* userdata,
                        sd_bus_error* error);

    int addObject(sd_bus_message* call, sd_bus_error* error);
    int removeObject(sd_bus_message* call, sd_bus_error* error);
    int setProperty(sd_bus_message* call, sd_bus_error* error);
    int leaveBus(sd_bus_message* call, sd_bus_error* error);
    int joinBus(sd_bus_message* call, sd_bus_error* error);
    int startTimeline(sd_bus_message* call, sd_bus_error* error);
    void finished(const std::string& name);

    const Fixture& fixture;
    Actions& actions;
    TimelineRunner timelines;
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
};

} // namespace mpci::sim
