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
    sdbusplus::bus_t* const conn = connectedBus();
    if (conn == nullptr)
    {
        reportPathQueryFailure(notConnected().error);
        return paths;
    }
    const std::vector<std::string> interfaces{interface};
    // Failures are reported once their handler is left (see
    // diagnostics.hpp).
    std::optional<sdbusplus::exception::SdBusError> failure;
    try
    {
        auto request = conn->new_method_call(
            bmc::mapperService, bmc::mapperPath, bmc::mapperInterface,
            bmc::subTreePathsMethod);
        request.append(subtree, int32_t{0}, interfaces);
        CallResult call = callMethod(calls, *conn, request);
        if (call.failure)
        {
            failure.emplace(std::move(call.failure->error));
        }
        else
        {
            // Reads straight into the result, so a reply that breaks
            // part-way still yields the paths before the break.
            call.reply->read(paths);
        }
    }
    catch (sdbusplus::exception::SdBusError& e)
    {
        failure.emplace(std::move(e));
    }
    if (failure)
    {
        reportPathQueryFailure(*failure);
    }
    return paths;
}

} // namespace mpci
