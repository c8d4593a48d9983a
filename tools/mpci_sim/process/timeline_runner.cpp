// SPDX-License-Identifier: Apache-2.0
#include "process/timeline_runner.hpp"

#include "shared/bus_error.hpp"

#include <algorithm>
#include <cstdio>

namespace mpci::sim
{

// Plays timelines against an Actions object, with one Run and one timer for each timeline in
// progress. start adds the Run and arms its timer; onTimer lets advance perform all that is due
// and either re-arms the timer or removes the Run and reports its name through finished. Runs live
// in a list because the timer keeps a pointer to its Run, which must not move. The timelines are
// not copied and must outlive their runs.
TimelineRunner::TimelineRunner(sd_event* event, Actions& actions,
                               Finished finished) :
    event(event),
    actions(actions), finished(std::move(finished))
{}

TimelineRunner::~TimelineRunner()
{
    for (Run& run : runs)
    {
        sd_event_source_disable_unref(run.timer);
    }
}

bool TimelineRunner::start(const std::string& name, const Timeline& timeline)
{
    if (std::any_of(runs.begin(), runs.end(),
                    [&name](const Run& run) { return run.name == name; }))
    {
        return false;
    }
    std::uint64_t now = 0;
    if (int r = sd_event_now(event, CLOCK_MONOTONIC, &now); r < 0)
    {
        throw BusError("sd_event_now", r);
    }
    Run& run = runs.emplace_back(Run{this, name, &timeline, 0, now, nullptr});
    // Even a timeline of events at 0 ms runs from the loop, after the call
    // that started it is answered.
    if (int r = sd_event_add_time(event, &run.timer, CLOCK_MONOTONIC, now, 1,
                                  &TimelineRunner::onTimer, &run);
        r < 0)
    {
        // Without this the name would count as running for good, and later starts would be
        // refused.
        runs.pop_back();
        throw BusError("sd_event_add_time", r);
    }
    return true;
}

bool TimelineRunner::advance(Run& run, std::uint64_t nowUs)
{
    const auto& events = run.timeline->events;
    // Times count from the start, so delays do not add up. With events at 0, 500 and 500 ms, the
    // first firing performs one and re-arms for startUs + 500000; the next performs both others.
    // An event never overtakes one listed before it.
    while (run.next < events.size() &&
           run.startUs + std::uint64_t{events[run.next].atMs} * 1000 <= nowUs)
    {
        // Moves on before performing, so an event that throws is not repeated.
        const std::size_t index = run.next++;
        try
        {
            actions.perform(events[index].action);
        }
        catch (const ControlError& e)
        {
            std::fprintf(stderr, "mpci-sim: timeline %s, event %zu: %s\n",
                         run.name.c_str(), index, e.what());
        }
    }
    if (run.next < events.size())
    {
        sd_event_source_set_time(
            run.timer,
            run.startUs + std::uint64_t{events[run.next].atMs} * 1000);
        // A one-shot source is switched off when it fires, so a new time alone would not wake it.
        sd_event_source_set_enabled(run.timer, SD_EVENT_ONESHOT);
        return true;
    }
    return false;
}

int TimelineRunner::onTimer(sd_event_source* /*source*/, std::uint64_t usec,
                            void* userdata)
{
    Run& run = *static_cast<Run*>(userdata);
    TimelineRunner& runner = *run.runner;
    std::uint64_t now = usec; // when the timer was due
    sd_event_now(runner.event, CLOCK_MONOTONIC, &now);
    if (runner.advance(run, std::max(now, usec)))
    {
        return 0;
    }
    // Copied because the removal destroys the Run. finished is called last, when the same name can
    // be started again.
    const std::string name = run.name;
    sd_event_source_disable_unref(run.timer);
    runner.runs.remove_if([&run](const Run& other) { return &other == &run; });
    runner.finished(name);
    return 0;
}

} // namespace mpci::sim
