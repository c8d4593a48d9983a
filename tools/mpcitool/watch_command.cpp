// SPDX-License-Identifier: Apache-2.0
// mpcitool watch: the controllers of one vendor, then every change the
// library reports, until SIGINT or SIGTERM.
#include "mpci.h"

#include "arguments.hpp"
#include "bus_choice.hpp"
#include "change_text.hpp"
#include "command.hpp"
#include "controllers.hpp"
#include "exit_status.hpp"
#include "format.hpp"
#include "json_output.hpp"

#include <systemd/sd-event.h>

#include <csignal>
#include <iostream>
#include <optional>

namespace mpci::tool
{

namespace
{

// Ten minutes: a longer settle time is a typo, not a choice.
constexpr std::uint32_t maxSettleMs = 600000;

struct Watch
{
    std::optional<JsonOutput>* json;
};

void printTable(const std::vector<Controller>& found, Watch& watch)
{
    if (*watch.json)
    {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const Controller& c : found)
        {
            list.push_back({{"index", c.index},
                            {"eid", c.eid},
                            {"deviceId", hexId(c.deviceId)},
                            {"model", modelName(c.deviceId)},
                            {"vendorId", hexId(c.vendorId)}});
        }
        (*watch.json)->writeLine({{"controllers", list}});
        return;
    }
    std::vector<std::vector<std::string>> rows;
    rows.reserve(found.size());
    for (const Controller& c : found)
    {
        rows.push_back(
            {std::to_string(c.index), std::to_string(c.eid), hexId(c.deviceId),
             modelName(c.deviceId), hexId(c.vendorId)});
    }
    std::cout << table({"INDEX", "EID", "DEVICE", "MODEL", "VENDOR"}, rows);
    std::cout.flush();
}

// Runs in the loop, from the library's processing: the changes are only
// valid here, so each is printed at once.
void onChanged(void* context, const MpciControllerChange* changes,
               uint32_t changeCount, uint8_t /*count*/, EidEntry* /*table*/)
{
    Watch& watch = *static_cast<Watch*>(context);
    const std::string when = timestampNow();
    for (uint32_t i = 0; i < changeCount; ++i)
    {
        if (*watch.json)
        {
            (*watch.json)->writeLine(changeJson(when, changes[i]));
        }
        else
        {
            std::cout << changeLine(when, changes[i]) << "\n";
        }
    }
    std::cout.flush();
}

// SIGINT and SIGTERM end the loop, and so the watch, with status 0.
int onStopSignal(sd_event_source* source, const signalfd_siginfo* /*info*/,
                 void* /*context*/)
{
    return sd_event_exit(sd_event_source_get_event(source), 0);
}

// The command line as given.
struct WatchOptions
{
    std::string vendor;
    std::optional<std::string> bus;
    std::string settle = "1000";
    bool json = false;
};

int runWatch(const WatchOptions& options)
{
    const std::uint16_t vendor = parseVendorId(options.vendor);
    const std::uint32_t settleMs =
        parseCount("--settle", options.settle, 0, maxSettleMs);
    useBus(options.bus);

    // Blocked before anything else starts a thread, so that only the loop
    // takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);

    std::optional<JsonOutput> json;
    if (options.json)
    {
        json.emplace();
    }
    Watch watch{&json};

    // A host that is off has no controllers yet: watching is how they are
    // seen to appear, so an empty table is not a failure here.
    const std::vector<Controller> found = registerVendor(vendor);
    if (found.empty())
    {
        std::cerr << "mpcitool: no controllers of vendor " << hexId(vendor)
                  << " yet; watching" << std::endl;
    }
    sd_event* loop = nullptr;
    int r = sd_event_default(&loop);
    if (r >= 0)
    {
        r = mpci_attach_event(loop);
    }
    if (r >= 0)
    {
        r = sd_event_add_signal(loop, nullptr, SIGINT, onStopSignal, nullptr);
    }
    if (r >= 0)
    {
        r = sd_event_add_signal(loop, nullptr, SIGTERM, onStopSignal, nullptr);
    }
    if (r < 0)
    {
        sd_event_unref(loop);
        std::cerr << "mpcitool: cannot run an event loop (error " << -r << ")"
                  << std::endl;
        return exitFailed;
    }

    r = mpci_watch(settleMs, onChanged, &watch);
    if (r < 0)
    {
        sd_event_unref(loop);
        std::cerr << "mpcitool: cannot watch the controllers (error " << -r
                  << ")" << std::endl;
        return exitFailed;
    }
    // Printed once the watch is on: whoever reads the table may rely on
    // every later change being reported.
    printTable(found, watch);

    r = sd_event_loop(loop);
    mpci_unwatch();
    sd_event_unref(loop);
    json.reset();
    if (r < 0)
    {
        std::cerr << "mpcitool: the event loop failed (error " << -r << ")"
                  << std::endl;
        return exitFailed;
    }
    return exitOk;
}

class WatchCommand : public Command
{
  public:
    void declare(CLI::App& command) override
    {
        addVendorOption(command, options.vendor);
        addBusOption(command, options.bus);
        command
            .add_option("--settle", options.settle,
                        "Quiet time after a change before the library looks "
                        "again, 0 to 600000 ms (default 1000; 0 means 1000)")
            ->type_name("MS");
        command.add_flag("--json", options.json,
                         "Print one JSON object per line instead of text");
        command.footer("Exit status: 0 stopped by SIGINT or SIGTERM; 1 the "
                       "bus or the loop failed;\n2 bad arguments (then "
                       "nothing is asked of the bus).");
    }

    int run() override
    {
        return runWatch(options);
    }

  private:
    WatchOptions options;
};

const CommandRegistration registration({
    "watch",
    "Register for a vendor, list the controllers found, then "
    "print each change as it happens until SIGINT or SIGTERM",
    3,
    [] { return std::make_unique<WatchCommand>(); },
});

} // namespace

} // namespace mpci::tool
