// SPDX-License-Identifier: Apache-2.0
// mpcitool send: one request payload to one endpoint, and its response.
#include "mpci.h"

#include "arguments.hpp"
#include "bus_choice.hpp"
#include "command.hpp"
#include "controllers.hpp"
#include "exchange_settings.hpp"
#include "exit_status.hpp"
#include "format.hpp"
#include "json_output.hpp"
#include "send_options.hpp"
#include "send_round.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>

namespace mpci::tool
{

namespace
{

// Attempts above 255 are outside what the library promises to count.
constexpr std::uint32_t maxAttempts = 255;
// The exchange carries its waits in 16 bits.
constexpr std::uint32_t maxWaitMs = 65535;

// Splits whole microseconds into milliseconds and a zero-padded remainder: 12045 us becomes 12 and
// 045, printed as "12.045 ms". Without the %03 padding, 12045 would read as 12.45.
std::string roundTripText(std::chrono::microseconds elapsed)
{
    char text[64];
    std::snprintf(text, sizeof(text), "round trip: %lld.%03lld ms",
                  static_cast<long long>(elapsed.count() / 1000),
                  static_cast<long long>(elapsed.count() % 1000));
    return text;
}

// What one send's outcome prints: the response or the failure, as text or
// as JSON, and the round trip with --time. Returns the exit status.
int reportSend(std::uint8_t eid, const ExchangeSettings& settings,
               int exchanged, const std::vector<std::uint8_t>& response,
               std::chrono::microseconds elapsed, const SendOptions& options,
               std::optional<JsonOutput>& json, nlohmann::ordered_json& result)
{
    const int status = exchanged == 0 ? MPCI_OK : MPCI_SEND_FAILED;
    const std::string failure = failureText(eid, exchanged, settings);
    if (json)
    {
        result["status"] = status;
        if (status == MPCI_OK)
        {
            result["response"] = hexRun(response);
        }
        else
        {
            result["result"] = exchanged;
            result["error"] = failure;
        }
        if (options.time)
        {
            result["roundTripUs"] = elapsed.count();
        }
        json->write(result);
        json.reset();
    }
    else
    {
        if (status == MPCI_OK)
        {
            std::cout << "EID " << unsigned{eid} << " answered "
                      << response.size()
                      << (response.size() == 1 ? " byte\n" : " bytes\n")
                      << hexLines(response);
        }
        if (options.time)
        {
            std::cout << roundTripText(elapsed) << "\n";
        }
        std::cout.flush();
    }
    if (status != MPCI_OK)
    {
        std::cerr << "mpcitool: " << failure << std::endl;
        return exitFailed;
    }
    return exitOk;
}

int runSend(const SendOptions& options)
{
    // Everything is checked before the first D-Bus call.
    const std::uint16_t vendor = parseVendorId(options.vendor);
    std::vector<std::uint8_t> eids;
    for (const std::string& text : options.eids)
    {
        eids.push_back(parseEid(text));
    }
    const std::uint32_t attempts =
        parseCount("--attempts", options.attempts, 1, maxAttempts);
    const ExchangeSettings settings = {
        attempts,
        parseCount("--capacity", options.capacity, 0, MPCI_MAX_PAYLOAD),
        static_cast<std::uint16_t>(
            parseCount("--wait", options.wait, 1, maxWaitMs)),
        static_cast<std::uint16_t>(
            parseCount("--retry-delay", options.retryDelay, 0, maxWaitMs)),
    };
    const std::vector<std::uint8_t> request = parseHexBytes(options.bytes);
    useBus(options.bus);
    if (eids.size() > 1)
    {
        return runRound(vendor, eids, settings, request, options);
    }
    const std::uint8_t eid = eids.at(0);

    std::optional<JsonOutput> json;
    if (options.json)
    {
        json.emplace();
    }
    nlohmann::ordered_json result = {{"eid", eid},
                                     {"request", hexRun(request)}};

    // The library sends only on a connection a registration has opened.
    const std::vector<Controller> found = registerVendor(vendor);
    if (found.empty())
    {
        const std::string why =
            "no controllers of vendor " + hexId(vendor) + " found; not sent";
        if (json)
        {
            result["error"] = why;
            json->write(result);
            json.reset();
        }
        std::cerr << "mpcitool: " << why << std::endl;
        return exitFailed;
    }
    if (std::none_of(found.begin(), found.end(),
                     [eid](const Controller& c) { return c.eid == eid; }))
    {
        // A debugging tool may talk to any endpoint the daemon knows.
        std::cerr << "mpcitool: EID " << unsigned{eid}
                  << " is not among the controllers found; sending anyway"
                  << std::endl;
    }

    std::vector<std::uint8_t> response(
        std::max<std::uint32_t>(settings.capacity, 1));
    const MpciExchange exchange = exchangeOf(eid, request, settings);
    std::uint32_t length = 0;
    const auto start = std::chrono::steady_clock::now();
    const int exchanged = mpci_exchange(&exchange, response.data(), &length);
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    response.resize(length);

    return reportSend(eid, settings, exchanged, response, elapsed, options,
                      json, result);
}

class SendCommand : public Command
{
  public:
    void declare(CLI::App& command) override
    {
        addVendorOption(command, options.vendor);
        addBusOption(command, options.bus);
        command
            .add_option("--eid", options.eids,
                        "MCTP endpoint ID to send to, decimal 0 to 255; "
                        "given several times, the payload goes to all of "
                        "them at once")
            ->type_name("EID")
            ->allow_extra_args(false)
            ->required();
        command
            .add_option("--attempts", options.attempts,
                        "Most attempts, 1 to 255 (default 1)")
            ->type_name("N");
        command
            .add_option("--wait", options.wait,
                        "How long the MCTP daemon waits for the endpoint's "
                        "response, per attempt, 1 to 65535 ms (default "
                        "5000)")
            ->type_name("MS");
        command
            .add_option("--retry-delay", options.retryDelay,
                        "Pause before each further attempt, 0 to 65535 ms "
                        "(default 0)")
            ->type_name("MS");
        command
            .add_option("--capacity", options.capacity,
                        "Largest response accepted, 0 to 65535 bytes "
                        "(default 65535)")
            ->type_name("BYTES");
        command.add_flag("--time", options.time,
                         "Also print the round trip (of the whole round "
                         "for several EIDs)");
        command.add_flag("--json", options.json,
                         "Print a JSON object instead of text");
        command
            .add_option("BYTES", options.bytes,
                        "Request payload in hex: 7e 10 00, 7e1000 or 0x7e "
                        "0x10 0x00")
            ->type_name("HEX")
            ->required();
        command.footer(exitStatusText);
    }

    int run() override
    {
        return runSend(options);
    }

  private:
    SendOptions options;
};

const CommandRegistration registration({
    "send",
    "Register for a vendor, send one request payload to an "
    "endpoint and print the response",
    2,
    [] { return std::make_unique<SendCommand>(); },
});

} // namespace

} // namespace mpci::tool
