// SPDX-License-Identifier: Apache-2.0
#include "bmc_names.hpp"
#include "connection.hpp"
#include "diagnostics/diagnostics.hpp"
#include "method_call.hpp"
#include "queries.hpp"

#include <sdbusplus/exception.hpp>

#include <optional>

namespace mpci
{

namespace
{

constexpr auto failureLead = "Failed to get property from ";

} // namespace

PropertyValue readProperty(const CallContext& calls, const std::string& service,
                           const std::string& path,
                           const std::string& interface,
                           const std::string& property)
{
    // Failures are reported once their handler is left (see reportFailure).
    std::optional<sdbusplus::exception::SdBusError> failure;
    sdbusplus::bus_t* conn = nullptr;
    try
    {
        conn = &connection();
    }
    catch (sdbusplus::exception::SdBusError& e)
    {
        failure.emplace(std::move(e));
    }
    if (failure)
    {
        reportFailure(failureLead, path, *failure);
        return {};
    }

    // A request that cannot be built (a malformed name or path) is the
    // caller's error: it leaves this function unhandled.
    auto request =
        conn->new_method_call(service.c_str(), path.c_str(),
                              bmc::propertiesInterface, bmc::getMethod);
    request.append(interface, property);

    try
    {
        auto reply = callMethod(calls, *conn, request);
        PropertyValue value;
        reply.read(value);
        return value;
    }
    catch (sdbusplus::exception::SdBusError& e)
    {
        failure.emplace(std::move(e));
    }
    reportFailure(failureLead, path, *failure);
    return {};
}

} // namespace mpci
