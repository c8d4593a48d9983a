// SPDX-License-Identifier: Apache-2.0
// mpcitool send --eid A --eid B ...: one request to several endpoints at
// once, on an sd-event loop.
#include "send_round.hpp"

#include "mpci.h"

#include "controllers.hpp"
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

// State shared between runRound and onDone, which receives it as the context pointer. It lives on
// runRound's stack, so it has to outlast the loop that delivers the answers.
struct Round
{
    sd_event* loop = nullptr;
    std::uint32_t attempts = 0;
    // Points at runRound's optional; an empty optional means text output, so onDone tests *json to
    // choose the format.
    std::optional<JsonOutput>* json = nullptr;
    // Accepted sends whose onDone call is still to come; the loop ends when it falls to 0.
    std::size_t pending = 0;
    // Counts refused sends as well as those that were accepted and then completed with an error.
    std::size_t failed = 0;
};

std::string failureText(std::uint8_t eid, std::uint32_t attempts, int status)
{
    return "send to EID " + std::to_string(eid) + " failed after " +
           std::to_string(attempts) +
           (attempts == 1 ? " attempt" : " attempts") + " (status " +
           std::to_string(status) + ")";
}

// Prints one answer (or failure) as it arrives.
void onDone(void* context, std::uint8_t eid, int status, std::uint8_t* data,
            std::uint32_t length)
{
    auto& round = *static_cast<Round*>(context);
    // Copies the bytes into a vector, the form hexRun and hexLines are given. A length of 0 gives
    // an empty vector.
    const std::vector<std::uint8_t> response(data, data + length);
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
            line["error"] = failureText(eid, round.attempts, status);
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
    // Failures go to stderr in both modes, so with --json the same text appears there and in the
    // "error" field.
    if (status != MPCI_OK)
    {
        std::cerr << "mpcitool: " << failureText(eid, round.attempts, status)
                  << std::endl;
    }
    // Runs for successes and failures alike, since either one settles a send. With three accepted
    // sends, pending goes 2, 1, 0 and the third call stops the loop.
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

// Queues all sends first, then runs the loop until onDone has settled each accepted one. It blocks
// until then, which keeps request, json and round alive for the callbacks.
int runRound(std::uint16_t vendor, const std::vector<std::uint8_t>& eids,
             std::uint32_t attempts, std::uint32_t capacity,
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

    // loop stays null until sd_event_default succeeds, so the unref on the error path is harmless
    // if that call is what failed.
    Round round;
    round.attempts = attempts;
    round.json = &json;
    int r = sd_event_default(&round.loop);
    if (r >= 0)
    {
        // The library has to be attached before the sends, because its answers are processed by
        // this loop.
        r = mpci_attach_event(round.loop);
    }
    if (r < 0)
    {
        sd_event_unref(round.loop);
        std::cerr << "mpcitool: cannot run an event loop (error " << -r << ")"
                  << std::endl;
        return exitFailed;
    }

    // Timing starts before the first send, so the round covers queueing as well as the wait for
    // the slowest answer.
    const auto start = std::chrono::steady_clock::now();
    for (const std::uint8_t eid : eids)
    {
        const int status = mpci_send_msg_async(
            eid, request.data(), static_cast<std::uint32_t>(request.size()),
            capacity, attempts, onDone, &round);
        // Only an accepted send is counted as pending, since onDone takes one off for each. A
        // refused send counted here would keep the loop waiting for a callback that settles
        // nothing.
        if (status == MPCI_OK)
        {
            ++round.pending;
        }
        else
        {
            ++round.failed;
            std::cerr << "mpcitool: send to EID " << unsigned{eid}
                      << " refused (status " << status << ")" << std::endl;
        }
    }
    // If every send was refused, no onDone call would ever end the loop, so it is not entered.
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
            // eids.size() includes refused sends: three requested with one refused still reports
            // 3.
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
    // One failure is enough to fail the round: of three EIDs, one refused and two answered leaves
    // failed at 1 and returns exitFailed.
    return round.failed == 0 ? exitOk : exitFailed;
}

} // namespace mpci::tool
