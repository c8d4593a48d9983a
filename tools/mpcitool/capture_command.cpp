// SPDX-License-Identifier: Apache-2.0
// mpcitool capture: what the library sees of the BMC's services, written
// as an mpci-sim fixture, so that a field board can be replayed elsewhere.
#include "arguments.hpp"
#include "board_capture.hpp"
#include "capture_bus.hpp"
#include "command.hpp"
#include "exit_status.hpp"
#include "fixture_text.hpp"
#include "probe_argument.hpp"

#include <iostream>

namespace mpci::tool
{

namespace
{

// The command line as given.
struct CaptureOptions
{
    std::optional<std::string> bus;
    std::vector<std::string> probes;
};

int runCapture(const CaptureOptions& options)
{
    if (options.bus && options.bus->empty())
    {
        throw ArgumentError("--bus needs an address, e.g. unix:path=/tmp/bus");
    }
    std::vector<Probe> probes;
    for (const std::string& text : options.probes)
    {
        probes.push_back(parseProbe(text));
    }

    std::vector<std::string> warnings;
    std::vector<FixtureMember> members;
    try
    {
        CaptureBus bus(options.bus);
        members = captureBoard(bus, probes, warnings);
    }
    catch (const BusFailure& e)
    {
        std::cerr << "mpcitool: capture: " << e.what() << std::endl;
        return exitFailed;
    }
    for (const std::string& warning : warnings)
    {
        std::cerr << "mpcitool: capture: " << warning << std::endl;
    }
    std::cout << fixtureText("Captured by mpcitool capture; replay it with "
                             "mpci-sim --fixture FILE.",
                             members)
              << std::flush;
    return exitOk;
}

class CaptureCommand : public Command
{
  public:
    void declare(CLI::App& command) override
    {
        addBusOption(command, options.bus);
        command
            .add_option("--probe", options.probes,
                        "Also send this request to the endpoint and record "
                        "its answer, e.g. 8:7e1000; repeatable")
            ->type_name("EID:HEX")
            ->take_all();
        command.footer("Exit status: 0 captured; 1 the bus could not be "
                       "reached or was lost;\n2 bad arguments (then nothing "
                       "is asked of the bus).");
    }

    int run() override
    {
        return runCapture(options);
    }

  private:
    CaptureOptions options;
};

const CommandRegistration registration({
    "capture",
    "Write what the library sees of the BMC's services as an "
    "mpci-sim fixture, on standard output",
    5,
    [] { return std::make_unique<CaptureCommand>(); },
});

} // namespace

} // namespace mpci::tool
