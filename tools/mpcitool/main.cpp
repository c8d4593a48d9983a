// SPDX-License-Identifier: Apache-2.0
// mpcitool: the command-line client of libmpci for the BMC's shell.
#include "arguments.hpp"
#include "commands.hpp"
#include "exit_status.hpp"

#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>
#include <string>

namespace mpci::tool
{

namespace
{

const char* const exitStatusText =
    "Exit status: 0 success; 1 no controller found, or the send failed;\n"
    "2 bad arguments (then nothing is asked of the bus).";

// Every message the tool prints about its command line is one line.
std::string oneLine(std::string text)
{
    for (char& c : text)
    {
        if (c == '\n')
        {
            c = ' ';
        }
    }
    while (!text.empty() && text.back() == ' ')
    {
        text.pop_back();
    }
    return text;
}

bool isCommand(const CLI::App& app, const std::string& name)
{
    try
    {
        app.get_subcommand(name);
        return true;
    }
    catch (const CLI::OptionNotFound&)
    {
        return false;
    }
}

void addBusOption(CLI::App& command, std::optional<std::string>& bus)
{
    command
        .add_option_function<std::string>(
            "--bus", [&bus](const std::string& address) { bus = address; },
            "D-Bus address to use instead of the system bus, e.g. "
            "unix:path=/tmp/mpci/bus")
        ->type_name("ADDRESS");
}

void addVendorOption(CLI::App& command, std::string& vendor)
{
    command
        .add_option("--vendor", vendor,
                    "PCI vendor ID of the controllers, in hex: 1000 or 0x1000")
        ->type_name("ID")
        ->required();
}

// TODO: split; longer than the 100 lines .clang-tidy allows.
// NOLINTNEXTLINE(readability-function-size)
int run(int argc, char** argv)
{
    CLI::App app{"Talks to storage controllers over MCTP through the BMC's "
                 "D-Bus services, using libmpci.",
                 "mpcitool"};
    // Set before the commands are added: they copy it.
    app.failure_message([](const CLI::App*, const CLI::Error& e) {
        std::string what = oneLine(e.what());
        if (what == "A subcommand is required")
        {
            what = "a command is required: discover, send, watch, "
                   "catalogue or capture";
        }
        return "mpcitool: " + what + " (see --help)\n";
    });
    app.require_subcommand(1);
    app.footer(exitStatusText);

    DiscoverOptions discover;
    CLI::App* discoverCommand = app.add_subcommand(
        "discover", "Register for a vendor and list the controllers found");
    addVendorOption(*discoverCommand, discover.vendor);
    addBusOption(*discoverCommand, discover.bus);
    discoverCommand->add_flag("--json", discover.json,
                              "Print a JSON array instead of a table");
    discoverCommand->footer(exitStatusText);

    SendOptions send;
    CLI::App* sendCommand = app.add_subcommand(
        "send", "Register for a vendor, send one request payload to an "
                "endpoint and print the response");
    addVendorOption(*sendCommand, send.vendor);
    addBusOption(*sendCommand, send.bus);
    sendCommand
        ->add_option("--eid", send.eids,
                     "MCTP endpoint ID to send to, decimal 0 to 255; given "
                     "several times, the payload goes to all of them at once")
        ->type_name("EID")
        ->allow_extra_args(false)
        ->required();
    sendCommand
        ->add_option("--attempts", send.attempts,
                     "Most attempts, 1 to 255 (default 1)")
        ->type_name("N");
    sendCommand
        ->add_option("--capacity", send.capacity,
                     "Largest response accepted, 0 to 65535 bytes "
                     "(default 65535)")
        ->type_name("BYTES");
    sendCommand->add_flag("--time", send.time,
                          "Also print the round trip (of the whole round "
                          "for several EIDs)");
    sendCommand->add_flag("--json", send.json,
                          "Print a JSON object instead of text");
    sendCommand
        ->add_option("BYTES", send.bytes,
                     "Request payload in hex: 7e 10 00, 7e1000 or 0x7e 0x10 "
                     "0x00")
        ->type_name("HEX")
        ->required();
    sendCommand->footer(exitStatusText);

    WatchOptions watch;
    CLI::App* watchCommand = app.add_subcommand(
        "watch", "Register for a vendor, list the controllers found, then "
                 "print each change as it happens until SIGINT or SIGTERM");
    addVendorOption(*watchCommand, watch.vendor);
    addBusOption(*watchCommand, watch.bus);
    watchCommand
        ->add_option("--settle", watch.settle,
                     "Quiet time after a change before the library looks "
                     "again, 0 to 600000 ms (default 1000; 0 means 1000)")
        ->type_name("MS");
    watchCommand->add_flag("--json", watch.json,
                           "Print one JSON object per line instead of text");
    watchCommand->footer(
        "Exit status: 0 stopped by SIGINT or SIGTERM; 1 the bus or the loop "
        "failed;\n2 bad arguments (then nothing is asked of the bus).");

    CatalogueOptions catalogue;
    CLI::App* catalogueCommand = app.add_subcommand(
        "catalogue", "List the controller models the library supports");
    catalogueCommand->add_flag("--json", catalogue.json,
                               "Print a JSON array instead of a table");

    CaptureOptions capture;
    CLI::App* captureCommand = app.add_subcommand(
        "capture", "Write what the library sees of the BMC's services as an "
                   "mpci-sim fixture, on standard output");
    addBusOption(*captureCommand, capture.bus);
    captureCommand
        ->add_option("--probe", capture.probes,
                     "Also send this request to the endpoint and record its "
                     "answer, e.g. 8:7e1000; repeatable")
        ->type_name("EID:HEX")
        ->take_all();
    captureCommand->footer(
        "Exit status: 0 captured; 1 the bus could not be reached or was "
        "lost;\n2 bad arguments (then nothing is asked of the bus).");

    // CLI11 would take an unknown command for a stray argument and ask for
    // a command; name the one given instead.
    if (argc > 1 && argv[1][0] != '-' && !isCommand(app, argv[1]))
    {
        std::cerr
            << "mpcitool: unknown command \"" << oneLine(argv[1])
            << "\" (discover, send, watch, catalogue, capture; see --help)"
            << std::endl;
        return exitUsage;
    }

    try
    {
        app.parse(argc, argv);
    }
    catch (const CLI::ParseError& e)
    {
        const int status = app.exit(e, std::cout, std::cerr);
        return status == 0 ? exitOk : exitUsage;
    }

    try
    {
        if (*discoverCommand)
        {
            return runDiscover(discover);
        }
        if (*sendCommand)
        {
            return runSend(send);
        }
        if (*watchCommand)
        {
            return runWatch(watch);
        }
        if (*captureCommand)
        {
            return runCapture(capture);
        }
        return runCatalogue(catalogue);
    }
    catch (const ArgumentError& e)
    {
        std::cerr << "mpcitool: " << oneLine(e.what()) << std::endl;
        return exitUsage;
    }
    catch (const std::exception& e)
    {
        std::cerr << "mpcitool: " << oneLine(e.what()) << std::endl;
        return exitFailed;
    }
}

} // namespace
} // namespace mpci::tool

// run() reports every std::exception; anything else ends the program.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv)
{
    return mpci::tool::run(argc, argv);
}
