// SPDX-License-Identifier: Apache-2.0
#include "bmc_names.hpp"
#include "connection.hpp"
#include "method_call.hpp"
#include "queries.hpp"

#include <sdbusplus/exception.hpp>

#include <cstdint>
#include <utility>

namespace mpci
{

PathsOutcome readPaths(sdbusplus::message_t& reply)
{
    std::vector<std::string> paths;
    try
    {
        // Straight into the result, so a reply that breaks part-way still
        // yields the paths before the break.
        reply.read(paths);
        return paths;
    }
    catch (sdbusplus::exception::SdBusError& e)
    {
        return PathsFailure{
            {std::move(e), false, CallFailure::Kind::wrongShape},
            std::move(paths)};
    }
}

PathsOutcome findPaths(const CallContext& calls, const std::string& subtree,
                       const std::string& interface)
{
    sdbusplus::bus_t* const conn = calls.bus.get();
    if (conn == nullptr)
    {
        return PathsFailure{notConnected(), {}};
    }
    const std::vector<std::string> interfaces{interface};
    try
    {
        auto request = conn->new_method_call(
            bmc::mapperService, bmc::mapperPath, bmc::mapperInterface,
            bmc::subTreePathsMethod);
        request.append(subtree, int32_t{0}, interfaces);
        CallResult call = callMethod(calls, *conn, request);
        if (!call)
        {
            return PathsFailure{std::move(call.failure()), {}};
        }
        return readPaths(call.value());
    }
    catch (sdbusplus::exception::SdBusError& e)
    {
        // A request that cannot be built fails as its call would.
        return PathsFailure{{std::move(e)}, {}};
    }
}

} // namespace mpci
