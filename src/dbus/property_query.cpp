// SPDX-License-Identifier: Apache-2.0
#include "bmc_names.hpp"
#include "connection.hpp"
#include "method_call.hpp"
#include "queries.hpp"

#include <sdbusplus/exception.hpp>

#include <utility>

namespace mpci
{

Outcome<PropertyValue> readValue(sdbusplus::message_t& reply)
{
    try
    {
        PropertyValue value;
        reply.read(value);
        return value;
    }
    catch (sdbusplus::exception::SdBusError& e)
    {
        return CallFailure{std::move(e), false, CallFailure::Kind::wrongShape};
    }
}

Outcome<PropertyValue> readProperty(
    const CallContext& calls, const std::string& service,
    const std::string& path, const std::string& interface,
    const std::string& property)
{
    sdbusplus::bus_t* const conn = calls.bus.get();
    if (conn == nullptr)
    {
        return notConnected();
    }
    auto request =
        conn->new_method_call(service.c_str(), path.c_str(),
                              bmc::propertiesInterface, bmc::getMethod);
    request.append(interface, property);

    CallResult call = callMethod(calls, *conn, request);
    if (!call)
    {
        return std::move(call.failure());
    }
    return readValue(call.value());
}

} // namespace mpci
