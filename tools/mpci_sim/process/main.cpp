// SPDX-License-Identifier: Apache-2.0
// mpci-sim: a stand-in for the BMC's D-Bus services, for tests and
// benchmarks of libmpci. See docs/fixture-format.md.
#include "fixture/fixture.hpp"
#include "process/board.hpp"
#include "process/call_log.hpp"
#include "process/options.hpp"
#include "process/server.hpp"

#include <signal.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

namespace mpci::sim
{
namespace
{

// Runs the simulator from command line to exit status. run() parses the options and loads the
// board, and serve() then puts a Server on an sd-event loop until a signal or an error ends it.
// SIGTERM and SIGINT stop the loop, SIGUSR1 gives up the bus names and SIGUSR2 requests them
// again. Status lines on stdout tell a waiting process when the names are held or released. Bad
// options, an unusable fixture and a log that cannot be opened exit with 2, bus errors with 1.
constexpr int exitUsage = 2;
constexpr int exitRuntime = 1;

void say(const char* line)
{
    std::fputs(line, stdout);
    // Stdout is fully buffered when it is a pipe, so without the flush a process waiting for the
    // line would not see it.
    std::fflush(stdout);
}

// Lets a unique_ptr release an sd-* object through its C unref function. Unref is a template
// argument, so the deleter carries no state.
template <typename T, T* (*Unref)(T*)>
struct Unreffer
{
    void operator()(T* p) const
    {
        Unref(p);
    }
};

using EventPtr = std::unique_ptr<sd_event, Unreffer<sd_event, sd_event_unref>>;

std::string systemBusAddress()
{
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    return address != nullptr ? address
                              : "unix:path=/run/dbus/system_bus_socket";
}

int onStop(sd_event_source* source, const signalfd_siginfo* /*info*/,
           void* /*userdata*/)
{
    // The code given here becomes the return value of sd_event_loop(), and through serve() the
    // exit status of the process.
    return sd_event_exit(sd_event_source_get_event(source), 0);
}

int onRelease(sd_event_source* source, const signalfd_siginfo* /*info*/,
              void* userdata)
{
    // The callback is called from C code, which an exception must not unwind through, so a
    // BusError is turned into an exit of the loop.
    try
    {
        static_cast<Server*>(userdata)->releaseNames();
        say("mpci-sim: released\n");
    }
    catch (const BusError& e)
    {
        std::fprintf(stderr, "mpci-sim: %s\n", e.what());
        return sd_event_exit(sd_event_source_get_event(source), exitRuntime);
    }
    return 0;
}

int onRetake(sd_event_source* source, const signalfd_siginfo* /*info*/,
             void* userdata)
{
    try
    {
        static_cast<Server*>(userdata)->requestNames();
        // The same line as at startup, so a waiting process can treat both cases alike.
        say("mpci-sim: ready\n");
    }
    catch (const BusError& e)
    {
        std::fprintf(stderr, "mpci-sim: %s\n", e.what());
        return sd_event_exit(sd_event_source_get_event(source), exitRuntime);
    }
    return 0;
}

std::vector<Service> servedServices(const Options& options, const Board& board)
{
    if (!options.services.empty())
    {
        return options.services; // an explicit list overrides "absent"
    }
    std::vector<Service> served;
    // Relies on the Service values running from 0 to serviceCount - 1, the same numbering that
    // indexes `absent`.
    for (std::size_t i = 0; i < serviceCount; ++i)
    {
        if (!board.absent[i])
        {
            served.push_back(static_cast<Service>(i));
        }
    }
    return served;
}

int serve(const Options& options, const Board& board, CallLog* log)
{
    // sd-event takes these signals through a signalfd, so they must be
    // blocked for the normal delivery.
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2})
    {
        sigaddset(&signals, signal);
    }
    sigprocmask(SIG_BLOCK, &signals, nullptr);

    sd_event* rawEvent = nullptr;
    if (int r = sd_event_new(&rawEvent); r < 0)
    {
        throw BusError("sd_event_new", r);
    }
    // Declared before `server`, so it is destroyed after it and the loop outlives the server that
    // uses it.
    EventPtr event(rawEvent);
    Server server(options.bus.value_or(systemBusAddress()), rawEvent, board,
                  servedServices(options, board), options.control, log);

    struct Handler
    {
        int signal;
        sd_event_signal_handler_t callback;
    };
    for (const Handler& handler :
         {Handler{SIGTERM, &onStop}, Handler{SIGINT, &onStop},
          Handler{SIGUSR1, &onRelease}, Handler{SIGUSR2, &onRetake}})
    {
        // With no source pointer asked for, the event loop owns the source and keeps it for its
        // own lifetime. `&server` is what the release and retake callbacks cast back.
        if (int r = sd_event_add_signal(rawEvent, nullptr, handler.signal,
                                        handler.callback, &server);
            r < 0)
        {
            throw BusError("sd_event_add_signal", r);
        }
    }

    // The handlers are in place and the names requested before "ready" is printed, so whoever
    // reads that line can call the services or send a signal at once. The timelines start only
    // after it.
    server.requestNames();
    say("mpci-sim: ready\n");
    server.startTimelines();
    // Returns the code given to sd_event_exit(), 0 after a stop signal or exitRuntime after a
    // failed callback; a negative value is an error of the loop itself.
    const int r = sd_event_loop(rawEvent);
    if (r < 0)
    {
        throw BusError("sd_event_loop", r);
    }
    return r;
}

int run(int argc, char** argv)
{
    Options options;
    try
    {
        options = parseOptions(argc, argv);
    }
    catch (const UsageError& e)
    {
        std::fprintf(stderr, "mpci-sim: %s\n", e.what());
        return exitUsage;
    }
    // Handled before anything is loaded, so help works without a usable fixture.
    if (options.help)
    {
        std::fputs(usageText, stdout);
        return 0;
    }

    std::optional<Board> board;
    std::unique_ptr<CallLog> log;
    try
    {
        // The fixture is loaded before the log is opened, so a faulty fixture leaves an earlier
        // log file as it was.
        board = loadBoard(options.fixture);
        if (options.log)
        {
            log = std::make_unique<CallLog>(*options.log);
        }
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "mpci-sim: %s\n", e.what());
        return exitUsage;
    }

    try
    {
        // The log pointer is null when no log was asked for. `board` and `log` live in this
        // function and so outlast the server.
        return serve(options, *board, log.get());
    }
    catch (const BusError& e)
    {
        std::fprintf(stderr, "mpci-sim: %s\n", e.what());
        return exitRuntime;
    }
}

} // namespace
} // namespace mpci::sim

int main(int argc, char** argv)
{
    return mpci::sim::run(argc, argv);
}
