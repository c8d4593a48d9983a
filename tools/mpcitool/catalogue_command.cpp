// SPDX-License-Identifier: Apache-2.0
// mpcitool catalogue: the controller models the library supports.
#include "mpci.h"

#include "command.hpp"
#include "exit_status.hpp"
#include "format.hpp"
#include "json_output.hpp"

#include <iostream>

namespace mpci::tool
{

namespace
{

// The command line as given.
struct CatalogueOptions
{
    bool json = false;
};

int runCatalogue(const CatalogueOptions& options)
{
    if (options.json)
    {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& [deviceId, model] : vtqxDeviceId)
        {
            list.push_back(
                {{"deviceId", hexId(static_cast<unsigned>(deviceId))},
                 {"model", model}});
        }
        JsonOutput output;
        output.write(list);
        return exitOk;
    }
    std::vector<std::vector<std::string>> rows;
    rows.reserve(vtqxDeviceId.size());
    for (const auto& [deviceId, model] : vtqxDeviceId)
    {
        rows.push_back({hexId(static_cast<unsigned>(deviceId)), model});
    }
    std::cout << table({"DEVICE", "MODEL"}, rows);
    return exitOk;
}

class CatalogueCommand : public Command
{
  public:
    void declare(CLI::App& command) override
    {
        command.add_flag("--json", options.json,
                         "Print a JSON array instead of a table");
    }

    int run() override
    {
        return runCatalogue(options);
    }

  private:
    CatalogueOptions options;
};

const CommandRegistration registration({
    "catalogue",
    "List the controller models the library supports",
    4,
    [] { return std::make_unique<CatalogueCommand>(); },
});

} // namespace

} // namespace mpci::tool
