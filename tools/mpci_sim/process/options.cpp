// SPDX-License-Identifier: Apache-2.0
#include "process/options.hpp"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <string_view>

namespace mpci::sim
{

// Turns the command line into an Options value and holds the help text. parseOptions walks the
// arguments once, from left to right, and throws UsageError at the first one it cannot use. A
// option's value may be joined to it with an equals sign or follow as the next argument. The need
// for a fixture is judged only after the walk, so that --help can waive it wherever it stands.
const char* const usageText =
    "Usage: mpci-sim --fixture FILE [--bus ADDRESS] [--log FILE]\n"
    "                [--service NAME]... [--control NAME] [--help]\n"
    "\n"
    "Stands in for the BMC's object mapper, MCTP-over-PCIe daemon and SMBIOS\n"
    "data service on a D-Bus bus, answering as the fixture FILE says.\n"
    "\n"
    "  --fixture FILE   the JSON fixture (see docs/fixture-format.md)\n"
    "  --bus ADDRESS    connect to this bus address (e.g. unix:path=/tmp/bus)\n"
    "                   instead of the system bus\n"
    "  --log FILE       write each received call to FILE as a JSON line\n"
    "  --service NAME   serve only this service (repeatable); one of\n"
    "                   xyz.openbmc_project.ObjectMapper,\n"
    "                   xyz.openbmc_project.MCTP_PCIe,\n"
    "                   xyz.openbmc_project.Smbios.MDR_V2\n"
    "  --control NAME   the bus name of its control interface (default\n"
    "                   org.mpci.Sim)\n"
    "  --help           print this text\n"
    "\n"
    "Prints \"mpci-sim: ready\" once it serves. SIGTERM or SIGINT end it;\n"
    "SIGUSR1 releases its service names (\"mpci-sim: released\"), SIGUSR2\n"
    "takes them again (\"mpci-sim: ready\").\n";

Options parseOptions(int argc, const char* const* argv)
{
    // Starts from the struct's defaults. The fixture and control fields are plain strings that
    // cannot show whether they were given, so two flags track that; bus and log are optionals and
    // show it themselves.
    Options options;
    bool haveFixture = false;
    bool haveControl = false;
    for (int i = 1; i < argc; ++i)
    {
        std::string_view arg = argv[i];
        std::string_view name = arg;
        std::optional<std::string> value;
        // Only the first equals sign splits, so "--bus=unix:path=/tmp/bus" gives the name "--bus"
        // and the value "unix:path=/tmp/bus".
        if (auto equals = arg.find('=');
            arg.starts_with("--") && equals != std::string_view::npos)
        {
            name = arg.substr(0, equals);
            value = std::string(arg.substr(equals + 1));
        }
        // Called only by options that take a value, because it may advance i past the next
        // argument. That argument is taken whatever it looks like, even if it starts with dashes.
        auto takeValue = [&]() -> std::string {
            if (value)
            {
                return *value;
            }
            if (i + 1 >= argc)
            {
                throw UsageError(std::string(name) + " needs a value");
            }
            return argv[++i];
        };

        // "--help=x" fails this test and ends in the unknown-argument error below.
        if (name == "--help" && !value)
        {
            options.help = true;
        }
        else if (name == "--fixture")
        {
            if (haveFixture)
            {
                throw UsageError("--fixture is given twice");
            }
            options.fixture = takeValue();
            haveFixture = true;
        }
        else if (name == "--bus")
        {
            if (options.bus)
            {
                throw UsageError("--bus is given twice");
            }
            options.bus = takeValue();
        }
        else if (name == "--log")
        {
            if (options.log)
            {
                throw UsageError("--log is given twice");
            }
            options.log = takeValue();
        }
        else if (name == "--control")
        {
            if (haveControl)
            {
                throw UsageError("--control is given twice");
            }
            options.control = takeValue();
            // sd-bus also accepts unique names such as ":1.5" as valid, but a client cannot
            // request one, hence the second test.
            if (sd_bus_service_name_is_valid(options.control.c_str()) <= 0 ||
                options.control.starts_with(':'))
            {
                throw UsageError("--control " + options.control +
                                 ": not a well-known bus name");
            }
            haveControl = true;
        }
        else if (name == "--service")
        {
            const std::string service = takeValue();
            auto known = serviceByName(service);
            if (!known)
            {
                throw UsageError(
                    "--service " + service + ": not a simulated service");
            }
            // A repeated service is dropped without an error, since Server opens one connection
            // for each entry of this list.
            if (std::find(options.services.begin(), options.services.end(),
                          *known) == options.services.end())
            {
                options.services.push_back(*known);
            }
        }
        else
        {
            throw UsageError(
                "unknown argument \"" + std::string(arg) + "\" (see --help)");
        }
    }
    if (!options.help && !haveFixture)
    {
        throw UsageError("--fixture FILE is required (see --help)");
    }
    return options;
}

} // namespace mpci::sim
