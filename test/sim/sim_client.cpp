// SPDX-License-Identifier: Apache-2.0
#include "sim_client.hpp"

#include "bus_client.hpp"
#include "bus_environment.hpp"
#include "bus_values.hpp"

#include <cstring>
#include <stdexcept>

namespace mpci::test
{

using nlohmann::json;

// Makes blocking D-Bus method calls over a connection the client owns and hands back the reply as
// JSON. The named helpers all go through call, which builds the message, lets the caller's
// function append the arguments, waits, and reads the reply with this function. Failing to connect
// or to build a request throws, while a failed call or an error reply comes back in the result, so
// a test can check for an expected error.
json messageArgs(sd_bus_message* message)
{
    return readArgumentValues(message, Dictionaries::asPairs);
}

SimClient::SimClient() : SimClient(busAddress()) {}

SimClient::SimClient(const std::string& address)
{
    const int r = connectTo(address, &bus);
    if (r < 0)
    {
        throw std::runtime_error(
            "cannot connect to " + address + ": " + std::strerror(-r));
    }
}

SimClient::~SimClient()
{
    // Sends what is still queued before closing the connection.
    sd_bus_flush_close_unref(bus);
}

// The client keeps ownership: a SignalLog on this connection receives nothing more once the client
// is destroyed.
sd_bus* SimClient::get() const
{
    return bus;
}

// A timeout of 0 selects sd-bus's default. Signals that arrive while the call waits stay queued on
// the connection for a later sd_bus_process.
CallResult SimClient::call(const char* service, const char* path,
                           const char* interface, const char* member,
                           const Append& append, std::uint64_t timeoutUs)
{
    sd_bus_message* request = nullptr;
    int r = sd_bus_message_new_method_call(bus, &request, service, path,
                                           interface, member);
    // An empty function means a call without arguments.
    if (r >= 0 && append)
    {
        r = append(request);
    }
    if (r < 0)
    {
        sd_bus_message_unref(request);
        throw std::runtime_error(
            std::string("building the call failed: ") + std::strerror(-r));
    }
    sd_bus_error error{}; // SD_BUS_ERROR_NULL is a C compound literal
    sd_bus_message* reply = nullptr;
    r = sd_bus_call(bus, request, timeoutUs, &error, &reply);
    CallResult result;
    if (r < 0)
    {
        // ok() looks only at whether `error` is empty, so a failure without a name needs this
        // placeholder to count as one.
        result.error = error.name != nullptr ? error.name : "(no name)";
        result.message = error.message != nullptr ? error.message : "";
    }
    else
    {
        result.args = messageArgs(reply);
    }
    // Freed only now because the name and message were copied from it above; the reply is still
    // null after a failure, which unref accepts.
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(request);
    return result;
}

CallResult SimClient::getProperty(
    const std::string& service, const std::string& path,
    const std::string& interface, const std::string& property)
{
    // Get answers with a single variant, so on success `args` has one element holding the type and
    // the value.
    return call(service.c_str(), path.c_str(),
                "org.freedesktop.DBus.Properties", "Get",
                [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "ss", interface.c_str(),
                                     property.c_str());
    });
}

CallResult SimClient::subTreePaths(const std::string& subtree,
                                   std::int32_t depth,
                                   const std::vector<std::string>& interfaces)
{
    return call(mapperService, "/xyz/openbmc_project/object_mapper",
                "xyz.openbmc_project.ObjectMapper", "GetSubTreePaths",
                [&](sd_bus_message* m) {
        int r = sd_bus_message_append(m, "si", subtree.c_str(), depth);
        if (r >= 0)
        {
            r = sd_bus_message_open_container(m, 'a', "s");
        }
        // The array is built by hand because its length is known only at run time. After the first
        // failure the remaining appends are skipped and that error is returned; an empty list
        // still sends a valid empty array.
        for (const std::string& name : interfaces)
        {
            if (r >= 0)
            {
                r = sd_bus_message_append_basic(m, 's', name.c_str());
            }
        }
        return r < 0 ? r : sd_bus_message_close_container(m);
    });
}

CallResult SimClient::sendPayload(std::uint8_t eid,
                                  const std::vector<std::uint8_t>& payload,
                                  std::uint16_t timeout)
{
    return call(mctpService, "/xyz/openbmc_project/mctp",
                "xyz.openbmc_project.MCTP.Base",
                "SendReceiveMctpMessagePayload", [&](sd_bus_message* m) {
                    // The arguments go out as "y", "ay" and "q". append_basic takes the address of
                    // a number, but the character pointer itself for a string.
                    int r = sd_bus_message_append_basic(m, 'y', &eid);
                    if (r >= 0)
                    {
                        r = sd_bus_message_append_array(m, 'y', payload.data(),
                                                        payload.size());
                    }
                    if (r >= 0)
                    {
                        // Sent to the service as an argument; the D-Bus call itself keeps its
                        // default timeout.
                        r = sd_bus_message_append_basic(m, 'q', &timeout);
                    }
                    return r;
                });
}

CallResult SimClient::control(const char* member, const Append& append)
{
    return call(controlService, controlPath, controlInterface, member, append);
}

std::string SimClient::ownerOf(const std::string& name)
{
    const CallResult owner =
        call("org.freedesktop.DBus", "/org/freedesktop/DBus",
             "org.freedesktop.DBus", "GetNameOwner",
             [&name](sd_bus_message* m) {
        return sd_bus_message_append(m, "s", name.c_str());
        });
    // The bus answers with an error when nobody owns the name; other failures of the call give ""
    // as well.
    return owner.ok() ? owner.args.at(0).get<std::string>() : "";
}

} // namespace mpci::test
