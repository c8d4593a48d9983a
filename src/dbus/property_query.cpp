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

PropertyValue readProperty(const CallContext& calls, const std::string& service,
                           const std::string& path,
                           const std::string& interface,
                           const std::string& property)
{
    sdbusplus::bus_t* const conn = connectedBus();
    if (conn == nullptr)
    {
        reportPropertyFailure(path, notConnected().error);
        return {};
    }

    // A request that cannot be built (a malformed name or path) is the
    // caller's error: it leaves this function unhandled.
    auto request =
        conn->new_method_call(service.c_str(), path.c_str(),
                              bmc::propertiesInterface, bmc::getMethod);
    request.append(interface, property);

    CallResult call = callMethod(calls, *conn, request);
    if (call.failure)
    {
        reportPropertyFailure(path, call.failure->error);
        return {};
    }
    // Failures are reported once their handler is left (see
    // diagnostics.hpp).
    std::optional<sdbusplus::exception::SdBusError> failure;
    try
    {
        PropertyValue value;
        call.reply->read(value);
        return value;
    }
    catch (sdbusplus::exception::SdBusError& e)
    {
        failure.emplace(std::move(e));
    }
    reportPropertyFailure(path, *failure);
    return {};
}

} // namespace mpci
