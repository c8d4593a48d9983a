// SPDX-License-Identifier: Apache-2.0
#include "mpci.h"

#include "bmc_names.hpp"
#include "connection.hpp"
#include "diagnostics/diagnostics.hpp"
#include "interface/library_lock.hpp"
#include "method_call.hpp"

#include <sdbusplus/exception.hpp>

#include <optional>

PropertyValue getProperty(const std::string& service, const std::string& path,
                          const std::string& interface,
                          const std::string& property)
{
    const auto lock = mpci::lockLibrary();
    // Failures are reported once their handler is left (see reportFailure).
    std::optional<sdbusplus::exception::SdBusError> failure;
    sdbusplus::bus_t* conn = nullptr;
    try
    {
        conn = &mpci::connection();
    }
    catch (sdbusplus::exception::SdBusError& e)
    {
        failure.emplace(std::move(e));
    }
    if (failure)
    {
        mpci::reportPropertyFailure(path, *failure);
        return {};
    }

    // A request that cannot be built (a malformed name or path) is the
    // caller's error: it leaves this function unhandled.
    auto request = conn->new_method_call(
        service.c_str(), path.c_str(), mpci::bmc::propertiesInterface,
        mpci::bmc::getMethod);
    request.append(interface, property);

    try
    {
        auto reply = mpci::callMethod(*conn, request);
        PropertyValue value;
        reply.read(value);
        return value;
    }
    catch (sdbusplus::exception::SdBusError& e)
    {
        failure.emplace(std::move(e));
    }
    mpci::reportPropertyFailure(path, *failure);
    return {};
}
