// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "fixture/timeline.hpp"
#include "shared/actions.hpp"

#include <systemd/sd-bus.h>

#include <functional>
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
    // Starts a timeline now; false when it runs already. Throws BusError.
    using StartTimeline =
        std::function<bool(const std::string& name, const Timeline& timeline)>;

    // Timeline events are made by `start`'s runner, which tells of each
    // timeline's end with timelineFinished().
    ControlService(const Timelines& timelines, Actions& actions,
                   StartTimeline start);
    ~ControlService();
    ControlService(const ControlService&) = delete;
    ControlService& operator=(const ControlService&) = delete;

    // Registers the control object on `bus`; throws BusError.
    void serve(sd_bus* bus);

    // Starts the timelines that start at load; throws BusError.
    void startAtLoad();

    // Emits TimelineFinished for the timeline `name`.
    void timelineFinished(const std::string& name);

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
    int endpointMessage(sd_bus_message* call, sd_bus_error* error);

    const Timelines& timelines;
    Actions& actions;
    StartTimeline start;
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
};

} // namespace mpci::sim
