// SPDX-License-Identifier: Apache-2.0
// mpcitool listen: every message the controllers of one vendor send on
// their own, as it comes, until SIGINT or SIGTERM; with --answer, each
// request is answered.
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
#include <cstdint>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mpci::tool
{

namespace
{

struct Listener
{
    std::optional<JsonOutput>* json;
    // The answer to each request; empty: none is answered.
    std::vector<std::uint8_t> answer;
};

void printAnswer(Listener& listener, const std::string& when,
                 const MpciMessage& message, int status)
{
    if (*listener.json)
    {
        (*listener.json)
            ->writeLine({{"time", when},
                         {"answered",
                          {{"eid", message.eid},
                           {"tag", message.tag},
                           {"bytes", hexRun(listener.answer)},
                           {"status", status}}}});
        return;
    }
    std::cout << when << " answered EID " << int(message.eid) << " tag "
              << int(message.tag) << ": " << hexRun(listener.answer) << " -> "
              << status << "\n";
}

// Runs in the loop, from the library's processing: the bytes are only
// valid here, so the message is printed (and answered) at once.
void onMessage(void* context, const MpciMessage* message)
{
    Listener& listener = *static_cast<Listener*>(context);
    const std::string when = timestampNow();
    const std::span<const std::uint8_t> bytes(message->data, message->len);
    const char* kind = message->tagOwner != 0 ? "request" : "response";
    if (*listener.json)
    {
        (*listener.json)
            ->writeLine({{"time", when},
                         {"eid", message->eid},
                         {"tag", message->tag},
                         {"kind", kind},
                         {"bytes", hexRun(bytes)}});
    }
    else
    {
        std::cout << when << " EID " << int(message->eid) << " tag "
                  << int(message->tag) << " " << kind << " " << hexRun(bytes)
                  << "\n";
    }
    if (message->tagOwner != 0 && !listener.answer.empty())
    {
        const int status =
            mpci_respond(message->eid, message->tag, listener.answer.data(),
                         static_cast<std::uint32_t>(listener.answer.size()));
        printAnswer(listener, timestampNow(), *message, status);
    }
    std::cout.flush();
}

// SIGINT and SIGTERM end the loop, and so the listening, with status 0.
int onStopSignal(sd_event_source* source, const signalfd_siginfo* /*info*/,
                 void* /*context*/)
{
    return sd_event_exit(sd_event_source_get_event(source), 0);
}

// The command line as given.
struct ListenOptions
{
    std::string vendor;
    std::optional<std::string> bus;
    std::vector<std::string> answer;
    bool json = false;
};

int runListen(const ListenOptions& options)
{
    const std::uint16_t vendor = parseVendorId(options.vendor);
    Listener listener{nullptr, {}};
    if (!options.answer.empty())
    {
        listener.answer = parseHexBytes(options.answer);
    }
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
    listener.json = &json;

    // The vendor ID decides what is heard, also from endpoints the table
    // does not hold: an empty table is not a failure here.
    if (registerVendor(vendor).empty())
    {
        std::cerr << "mpcitool: no controllers of vendor " << hexId(vendor)
                  << " found; listening" << std::endl;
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
    r = mpci_listen(onMessage, &listener);
    if (r < 0)
    {
        sd_event_unref(loop);
        std::cerr << "mpcitool: cannot listen (error " << -r << ")"
                  << std::endl;
        return exitFailed;
    }
    // Once this is printed, every later message is heard.
    if (json)
    {
        json->writeLine({{"listening", hexId(vendor)}});
    }
    else
    {
        std::cout << "listening for vendor " << hexId(vendor) << std::endl;
    }

    r = sd_event_loop(loop);
    mpci_unlisten();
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

class ListenCommand : public Command
{
  public:
    void declare(CLI::App& command) override
    {
        addVendorOption(command, options.vendor);
        addBusOption(command, options.bus);
        command
            .add_option("--answer", options.answer,
                        "Answer each request with this payload in hex: "
                        "7e 10 00, 7e1000 or 0x7e 0x10 0x00")
            ->type_name("HEX")
            ->expected(1, -1);
        command.add_flag("--json", options.json,
                         "Print one JSON object per line instead of text");
        command.footer("Exit status: 0 stopped by SIGINT or SIGTERM; 1 the "
                       "bus or the loop failed;\n2 bad arguments (then "
                       "nothing is asked of the bus).");
    }

    int run() override
    {
        return runListen(options);
    }

  private:
    ListenOptions options;
};

const CommandRegistration registration({
    "listen",
    "Register for a vendor, then print each message its controllers send "
    "on their own until SIGINT or SIGTERM; --answer answers each request",
    6,
    [] { return std::make_unique<ListenCommand>(); },
});

} // namespace

} // namespace mpci::tool
