// SPDX-License-Identifier: Apache-2.0
#include "mpci.h"

#include "bmc_names.hpp"
#include "connection.hpp"
#include "diagnostics/diagnostics.hpp"
#include "interface/library_lock.hpp"
#include "method_call.hpp"

#include <sdbusplus/exception.hpp>

#include <cstdint>
#include <optional>

std::vector<std::string> getDedicatedPaths(const std::string& subtree,
                                           const std::string& interface)
{
    const auto lock = mpci::lockLibrary();
    std::vector<std::string> paths;
    const std::vector<std::string> interfaces{interface};
    std::optional<sdbusplus::exception::SdBusError> failure;
    try
    {
        auto& conn = mpci::connection();
        auto request = conn.new_method_call(
            mpci::bmc::mapperService, mpci::bmc::mapperPath,
            mpci::bmc::mapperInterface, mpci::bmc::subTreePathsMethod);
        request.append(subtree, int32_t{0}, interfaces);
        auto reply = mpci::callMethod(conn, request);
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
        mpci::reportMapperFailure(*failure);
    }
    return paths;
}
