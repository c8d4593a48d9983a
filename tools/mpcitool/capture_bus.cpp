// SPDX-License-Identifier: Apache-2.0
#include "capture_bus.hpp"

#include "bus_values.hpp"

#include <cstring>

namespace mpci::tool
{

namespace
{

// Holds one sd-bus connection and makes blocking method calls on it. The constructor opens the
// connection, call() builds a request, sends it and turns the answer into a CallResult, and
// hasOwner() is such a call to the bus daemon. Negative sd-bus return codes become BusFailure with
// the step's name and errno text, while a service's own error reply travels back as data.
std::string failure(const std::string& step, int r)
{
    return step + ": " + std::strerror(r < 0 ? -r : r);
}

} // namespace

CaptureBus::CaptureBus(const std::optional<std::string>& address)
{
    int r = 0;
    std::string step;
    if (address)
    {
        step = "sd_bus_start " + *address;
        r = sd_bus_new(&bus);
        if (r >= 0)
        {
            r = sd_bus_set_address(bus, address->c_str());
        }
        if (r >= 0)
        {
            // Makes sd_bus_start() say Hello to the daemon and get a unique name; without it the
            // socket would be treated as a direct peer.
            r = sd_bus_set_bus_client(bus, 1);
        }
        if (r >= 0)
        {
            r = sd_bus_start(bus);
        }
    }
    else
    {
        step = "sd_bus_open_system";
        r = sd_bus_open_system(&bus);
    }
    if (r < 0)
    {
        // The destructor does not run when the constructor throws, so a half-made connection is
        // released here; sd_bus_unref() accepts null.
        sd_bus_unref(bus);
        bus = nullptr;
        throw BusFailure(failure(step, r));
    }
}

CaptureBus::~CaptureBus()
{
    sd_bus_flush_close_unref(bus);
}

CallResult CaptureBus::call(const std::string& service, const std::string& path,
                            const char* interface, const char* member,
                            const Arguments& append)
{
    const std::string what =
        service + " " + path + " " + interface + "." + member;
    sd_bus_message* request = nullptr;
    int r = sd_bus_message_new_method_call(bus, &request, service.c_str(),
                                           path.c_str(), interface, member);
    if (r >= 0 && append)
    {
        r = append(request);
    }
    if (r < 0)
    {
        sd_bus_message_unref(request);
        throw BusFailure(failure("building " + what, r));
    }
    sd_bus_error error{}; // SD_BUS_ERROR_NULL is a C compound literal
    sd_bus_message* reply = nullptr;
    r = sd_bus_call(bus, request, 0, &error, &reply);
    sd_bus_message_unref(request);

    CallResult result;
    if (r < 0)
    {
        // A set error alone is not proof of an answer, so the connection must still be open too.
        // An UnknownMethod reply on a live bus passes both tests and is returned.
        if (sd_bus_is_open(bus) <= 0 || !sd_bus_error_is_set(&error))
        {
            sd_bus_error_free(&error);
            throw BusFailure(failure("sd_bus_call " + what, r));
        }
        result.errorName = error.name;
        if (error.message != nullptr)
        {
            result.errorMessage = error.message;
        }
        sd_bus_error_free(&error);
        return result;
    }
    try
    {
        result.args = readArguments(reply);
    }
    catch (const UnsupportedValue& e)
    {
        // failed() stays false here, so callers have to look at `unsupported` as well before using
        // the arguments.
        result.args = nullptr;
        result.unsupported = e.what();
    }
    catch (const std::runtime_error& e)
    {
        sd_bus_message_unref(reply);
        throw BusFailure("reading the reply of " + what + ": " + e.what());
    }
    sd_bus_message_unref(reply);
    return result;
}

bool CaptureBus::hasOwner(const std::string& name)
{
    const CallResult result =
        call("org.freedesktop.DBus", "/org/freedesktop/DBus",
             "org.freedesktop.DBus", "NameHasOwner",
             [&name](sd_bus_message* m) {
        return sd_bus_message_append_basic(m, 's', name.c_str());
        });
    // Null args have size 0, so this check also stops an unsupported reply before args[0] is read.
    if (result.failed() || result.args.size() != 1 ||
        result.args[0]["type"] != "b")
    {
        throw BusFailure("NameHasOwner " + name + ": " +
                         result.errorName.value_or("unexpected reply"));
    }
    return result.args[0]["value"].get<bool>();
}

} // namespace mpci::tool
