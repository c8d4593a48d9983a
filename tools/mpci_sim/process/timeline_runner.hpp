// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "fixture/timeline.hpp"
#include "shared/actions.hpp"

#include <systemd/sd-event.h>

#include <functional>
#include <list>
#include <string>

namespace mpci::sim
{

// Runs the fixture's timelines on the event loop, each event at its time
// after the timeline's start. An event that cannot be made is reported on
// stderr and the timeline goes on.
class TimelineRunner
{
  public:
    using Finished = std::function<void(const std::string& name)>;

    TimelineRunner(sd_event* event, Actions& actions, Finished finished);
    ~TimelineRunner();
    TimelineRunner(const TimelineRunner&) = delete;
    TimelineRunner& operator=(const TimelineRunner&) = delete;

    // Starts `timeline` now; false when it runs already. Throws BusError.
    bool start(const std::string& name, const Timeline& timeline);

  private:
    struct Run
    {
        TimelineRunner* runner;
        std::string name;
        const Timeline* timeline;
        std::size_t next;
        std::uint64_t startUs;
        sd_event_source* timer;
    };

    static int onTimer(sd_event_source* source, std::uint64_t usec,
                       void* userdata);
    // Makes the events that are due; false once the timeline has ended.
    bool advance(Run& run, std::uint64_t nowUs);

    sd_event* event;
    Actions& actions;
    Finished finished;
    std::list<Run> runs;
};

} // namespace mpci::sim
