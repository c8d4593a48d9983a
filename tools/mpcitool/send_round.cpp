// SPDX-License-Identifier: Apache-2.0
// mpcitool send --eid A --eid B ...: one request to several endpoints at
// once, on an sd-event loop.
#include "send_round.hpp"

#include "mpci.h"

#include "controllers.hpp"
#include "exchange_settings.hpp"
#include "exit_status.hpp"
#include "format.hpp"
#include "json_output.hpp"

#include <systemd/sd-event.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

namespace mpci::tool
{

namespace
{

struct Round
{
    sd_event* loop = nullptr;
    ExchangeSettings settings;
    // Points at runRound's optional; an empty optional means text output, so onDone tests *json to
    // choose the format.
    std::optional<JsonOutput>* json = nullptr;
    // Accepted sends whose onDone call is still to come; the loop ends when it falls to 0.
    std::size_t pending = 0;
    // Counts refused sends as well as those that were accepted and then completed with an error.
    std::size_t failed = 0;
};

// Prints one answer (or failure) as it arrives.
void onDone(void* context, std::uint8_t eid, int result,
            const std::uint8_t* data, std::uint32_t length,
            std::uint32_t attemptsMade)
{
    auto& round = *static_cast<Round*>(context);
    const std::vector<std::uint8_t> response(data, data + length);
    const int status = result == 0 ? MPCI_OK : MPCI_SEND_FAILED;
    const std::string failure = failureText(eid, result, round.settings) +
                                ", after " + std::to_string(attemptsMade) +
                                (attemptsMade == 1 ? " attempt" : " attempts");
    if (status != MPCI_OK)
    {
        ++round.failed;
    }
    if (*round.json)
    {
        nlohmann::ordered_json line = {{"eid", eid}, {"status", status}};
        if (status == MPCI_OK)
        {
            line["response"] = hexRun(response);
        }
        else
        {
            line["result"] = result;
            line["error"] = failure;
        }
        (*round.json)->writeLine(line);
    }
    else if (status == MPCI_OK)
    {
        std::cout << "EID " << unsigned{eid} << " answered " << response.size()
                  << (response.size() == 1 ? " byte\n" : " bytes\n")
                  << hexLines(response);
        std::cout.flush();
    }
    if (status != MPCI_OK)
    {
        std::cerr << "mpcitool: " << failure << std::endl;
    }
    if (--round.pending == 0)
    {
        sd_event_exit(round.loop, 0);
    }
}

// Same microsecond split as the single send, plus the number of EIDs: 3 and 12045 us give "round
// of 3: 12.045 ms".
std::string roundText(std::chrono::microseconds elapsed, std::size_t count)
{
    char text[80];
    std::snprintf(text, sizeof(text), "round of %zu: %lld.%03lld ms", count,
                  static_cast<long long>(elapsed.count() / 1000),
                  static_cast<long long>(elapsed.count() % 1000));
    return text;
}

} // namespace

int runRound(std::uint16_t vendor, const std::vector<std::uint8_t>& eids,
             const ExchangeSettings& settings,
             const std::vector<std::uint8_t>& request,
             const SendOptions& options)
{
    std::optional<JsonOutput> json;
    if (options.json)
    {
        json.emplace();
    }

    const std::vector<Controller> found = registerVendor(vendor);
    if (found.empty())
    {
        const std::string why =
            "no controllers of vendor " + hexId(vendor) + " found; not sent";
        if (json)
        {
            json->writeLine({{"request", hexRun(request)}, {"error", why}});
            json.reset();
        }
        std::cerr << "mpcitool: " << why << std::endl;
        return exitFailed;
    }
    for (const std::uint8_t eid : eids)
    {
        if (std::none_of(found.begin(), found.end(),
                         [eid](const Controller& c) { return c.eid == eid; }))
        {
            std::cerr << "mpcitool: EID " << unsigned{eid}
                      << " is not among the controllers found; sending anyway"
                      << std::endl;
        }
    }

    Round round;
    round.settings = settings;
    round.json = &json;
    int r = sd_event_default(&round.loop);
    if (r >= 0)
    {
        r = mpci_attach_event(round.loop);
    }
    if (r < 0)
    {
        sd_event_unref(round.loop);
        std::cerr << "mpcitool: cannot run an event loop (error " << -r << ")"
                  << std::endl;
        return exitFailed;
    }

    const auto start = std::chrono::steady_clock::now();
    for (const std::uint8_t eid : eids)
    {
        const MpciExchange exchange = exchangeOf(eid, request, settings);
        const int started = mpci_exchange_async(&exchange, onDone, &round);
        if (started == 0)
        {
            ++round.pending;
        }
        else
        {
            ++round.failed;
            std::cerr << "mpcitool: send to EID " << unsigned{eid}
                      << " refused: " << failureKind(started, settings)
                      << std::endl;
        }
    }
    if (round.pending != 0)
    {
        sd_event_loop(round.loop);
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    sd_event_unref(round.loop);

    if (options.time)
    {
        if (json)
        {
            json->writeLine(
                {{"roundUs", elapsed.count()}, {"eids", eids.size()}});
        }
        else
        {
            std::cout << roundText(elapsed, eids.size()) << "\n";
            std::cout.flush();
        }
    }
    json.reset();
    return round.failed == 0 ? exitOk : exitFailed;
}

} // namespace mpci::tool
