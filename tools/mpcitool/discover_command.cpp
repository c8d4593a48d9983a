// SPDX-License-Identifier: Apache-2.0
// mpcitool discover: the controllers the library finds for one vendor.
#include "arguments.hpp"
#include "bus_choice.hpp"
#include "command.hpp"
#include "controllers.hpp"
#include "exit_status.hpp"
#include "format.hpp"
#include "json_output.hpp"

#include <iostream>
#include <optional>

namespace mpci::tool
{

namespace
{

// Checks the vendor ID and selects the bus, registers with the library, and prints the controllers
// it reported as a JSON array or as a table. Both forms show the same five values in the same
// order. When none are found, JSON mode still prints an empty array, table mode prints nothing,
// and either way a message goes to standard error with exit status 1.
nlohmann::ordered_json controllerJson(const Controller& controller)
{
    return {{"index", controller.index},
            {"eid", controller.eid},
            {"deviceId", hexId(controller.deviceId)},
            {"model", modelName(controller.deviceId)},
            {"vendorId", hexId(controller.vendorId)}};
}

// The command line as given.
struct DiscoverOptions
{
    std::string vendor;
    std::optional<std::string> bus;
    bool json = false;
};

int runDiscover(const DiscoverOptions& options)
{
    const std::uint16_t vendor = parseVendorId(options.vendor);
    useBus(options.bus);

    std::optional<JsonOutput> json;
    if (options.json)
    {
        json.emplace();
    }
    const std::vector<Controller> found = registerVendor(vendor);

    if (json)
    {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const Controller& controller : found)
        {
            list.push_back(controllerJson(controller));
        }
        json->write(list);
    }
    else if (!found.empty())
    {
        std::vector<std::vector<std::string>> rows;
        rows.reserve(found.size());
        for (const Controller& c : found)
        {
            rows.push_back(
                {std::to_string(c.index), std::to_string(c.eid),
                 hexId(c.deviceId), modelName(c.deviceId), hexId(c.vendorId)});
        }
        std::cout << table({"INDEX", "EID", "DEVICE", "MODEL", "VENDOR"}, rows);
    }
    if (found.empty())
    {
        json.reset();
        std::cerr << "mpcitool: no controllers of vendor " << hexId(vendor)
                  << " found" << std::endl;
        return exitFailed;
    }
    return exitOk;
}

class DiscoverCommand : public Command
{
  public:
    void declare(CLI::App& command) override
    {
        addVendorOption(command, options.vendor);
        addBusOption(command, options.bus);
        command.add_flag("--json", options.json,
                         "Print a JSON array instead of a table");
        command.footer(exitStatusText);
    }

    int run() override
    {
        return runDiscover(options);
    }

  private:
    DiscoverOptions options;
};

const CommandRegistration registration({
    "discover",
    "Register for a vendor and list the controllers found",
    1,
    [] { return std::make_unique<DiscoverCommand>(); },
});

} // namespace

} // namespace mpci::tool
