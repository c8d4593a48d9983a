// SPDX-License-Identifier: Apache-2.0
// mpcitool catalogue: the controller models the library supports.
#include "mpci.h"

#include "commands.hpp"
#include "exit_status.hpp"
#include "format.hpp"
#include "json_output.hpp"

#include <iostream>

namespace mpci::tool
{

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

} // namespace mpci::tool
