// SPDX-License-Identifier: Apache-2.0
#include "bmc_names.hpp"
#include "connection.hpp"
#include "diagnostics/diagnostics.hpp"
#include "method_call.hpp"
#include "queries.hpp"

#include <sdbusplus/exception.hpp>

#include <cstdint>
#include <optional>

namespace mpci
{

std::vector<std::string> findPaths(const CallContext& calls,
                                   const std::string& subtree,
                                   const std::string& interface)
{
    std::vector<std::string> paths;
    const std::vector<std::string> interfaces{interface};
    std::optional<sdbusplus::exception::SdBusError> failure;
    try
    {
        auto& conn = connection();
        auto request =
            conn.new_method_call(bmc::mapperService, bmc::mapperPath,
                                 bmc::mapperInterface, bmc::subTreePathsMethod);
        request.append(subtree, int32_t{0}, interfaces);
        auto reply = callMethod(calls, conn, request);
        // Reads straight into the result, so a reply that breaks part-way
        // still yields the paths before the break.
        reply.read(paths);
    }
    catch (sdbusplus::exception::SdBusError& e)
    {
        // Reported once the handler is left (see reportFailure).
        failure.emplace(std::move(e));
    }
    if (failure)
    {
        reportFailure("Error getting managed objects: ", *failure);
    }
    return paths;
}

} // namespace mpci
