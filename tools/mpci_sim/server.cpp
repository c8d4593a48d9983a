// SPDX-License-Identifier: Apache-2.0
#include "server.hpp"

#include <algorithm>
#include <cstring>

namespace mpci::sim
{

namespace
{

// Serves several simulated services over a single bus connection given by the caller. One fallback
// handler receives the method calls and dispatch routes them: first by the destination name, which
// tells the services apart, then by interface and path to the object, mapper or MCTP handler. What
// no handler takes is answered with a D-Bus error. requestNames and releaseNames put the served
// names on the bus and take them off, while the handler stays registered.
bool equals(const char* text, std::string_view expected)
{
    return text != nullptr && expected == text;
}

} // namespace

// Accepts either sign, since sd-bus returns negative errno values and strerror wants positive
// ones.
BusError::BusError(const std::string& step, int error) :
    std::runtime_error(step + ": " + std::strerror(error < 0 ? -error : error))
{}

Server::Server(sd_bus* bus, sd_event* event, const Fixture& fixture,
               std::vector<Service> served, CallLog* log) :
    bus(bus),
    served(std::move(served)), log(log), objects(fixture), mapper(fixture),
    mctp(fixture, event)
{
    // A fallback at "/" sees calls to every path, also ones no fixture names.
    if (int r = sd_bus_add_fallback(bus, &slot, "/", &Server::onCall, this);
        r < 0)
    {
        throw BusError("sd_bus_add_fallback /", r);
    }
}

Server::~Server()
{
    sd_bus_slot_unref(slot);
}

void Server::requestNames()
{
    for (Service service : served)
    {
        const std::string name(serviceName(service));
        int r = sd_bus_request_name(bus, name.c_str(), 0);
        // -EALREADY means this connection owns the name already, so the call can be repeated; a
        // name held by another client still throws.
        if (r < 0 && r != -EALREADY)
        {
            throw BusError("sd_bus_request_name " + name, r);
        }
    }
}

void Server::releaseNames()
{
    for (Service service : served)
    {
        const std::string name(serviceName(service));
        int r = sd_bus_release_name(bus, name.c_str());
        // -ESRCH means that nobody owns the name, which is the state wanted here.
        if (r < 0 && r != -ESRCH)
        {
            throw BusError("sd_bus_release_name " + name, r);
        }
    }
}

int Server::onCall(sd_bus_message* call, void* userdata,
                   sd_bus_error* /*error*/)
{
    return static_cast<Server*>(userdata)->dispatch(call);
}

int Server::dispatch(sd_bus_message* call)
{
    if (log != nullptr)
    {
        log->record(call);
    }
    // Null when the caller left the interface out, which D-Bus allows for method calls; equals
    // treats null as no match.
    const char* interface = sd_bus_message_get_interface(call);
    if (equals(interface, "org.freedesktop.DBus.Introspectable") ||
        equals(interface, "org.freedesktop.DBus.Peer"))
    {
        return 0; // sd-bus answers these itself
    }

    const char* destination = sd_bus_message_get_destination(call);
    const auto service =
        serviceByName(destination != nullptr ? destination : "");
    if (!service ||
        std::find(served.begin(), served.end(), *service) == served.end())
    {
        // Only a call to this connection's unique name gets here.
        return sd_bus_reply_method_errorf(
            call, SD_BUS_ERROR_UNKNOWN_OBJECT,
            "mpci-sim serves calls to its service names, not to '%s'.",
            destination != nullptr ? destination : "");
    }

    const char* path = sd_bus_message_get_path(call);
    int r = 0;
    // Tested before the paths, so property calls go to the object service even when they name the
    // mapper's or MCTP daemon's own path.
    if (equals(interface, propertiesInterface))
    {
        r = objects.handle(*service, call);
    }
    else if (*service == Service::mapper && equals(path, mapperPath) &&
             equals(interface, mapperInterface))
    {
        r = mapper.handle(call);
    }
    else if (*service == Service::mctp && equals(path, mctpPath) &&
             equals(interface, mctpInterface))
    {
        r = mctp.handle(call);
    }
    else if (objects.hasObject(*service, path) ||
             (*service == Service::mapper && equals(path, mapperPath)) ||
             (*service == Service::mctp && equals(path, mctpPath)))
    {
        // The object exists but nothing above took the interface, so the caller learns that the
        // method is unknown, not the object.
        r = sd_bus_reply_method_errorf(call, SD_BUS_ERROR_UNKNOWN_METHOD,
                                       "Unknown method '%s' or interface '%s'.",
                                       sd_bus_message_get_member(call),
                                       interface != nullptr ? interface : "");
    }
    else
    {
        r = sd_bus_reply_method_errorf(call, SD_BUS_ERROR_UNKNOWN_OBJECT,
                                       "Unknown object '%s'.", path);
    }
    // Any success becomes 1, which tells sd-bus that the call is handled; 0 would let it look for
    // another handler. A negative value passes through as the failure.
    return r < 0 ? r : 1;
}

} // namespace mpci::sim
