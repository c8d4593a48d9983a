// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "sim_client.hpp"

#include <systemd/sd-bus.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace mpci::test
{

// mpci-sim's control interface, each call expected to succeed.
class Control
{
  public:
    // The simulator whose control interface has `name`.
    explicit Control(std::string name = controlService) : name(std::move(name))
    {}

    // The object travels as JSON text in a single string argument, so the D-Bus signature stays
    // "s" whatever the object holds. The text from dump() is a temporary that lives until the
    // append returns, which is long enough because sd-bus copies strings into the message.
    void addObject(const nlohmann::json& object)
    {
        expectOk("AddObject", [&](sd_bus_message* m) {
            return sd_bus_message_append(m, "s", object.dump().c_str());
        });
    }
    // The path goes out as D-Bus type "o", whose syntax sd-bus checks while appending, so a
    // malformed path already fails there.
    void removeObject(const std::string& service, const std::string& path)
    {
        expectOk("RemoveObject", [&](sd_bus_message* m) {
            return sd_bus_message_append(m, "so", service.c_str(),
                                         path.c_str());
        });
    }
    // The value is sent as JSON text, so a string keeps its quotes: json("on") arrives as "on"
    // with the quotes included, while json(5) arrives as 5.
    void setProperty(const std::string& service, const std::string& path,
                     const std::string& interface, const std::string& property,
                     const nlohmann::json& value)
    {
        expectOk("SetProperty", [&](sd_bus_message* m) {
            return sd_bus_message_append(
                m, "sosss", service.c_str(), path.c_str(), interface.c_str(),
                property.c_str(), value.dump().c_str());
        });
    }
    // The delay must stay a 32-bit type, because the variadic append reads exactly that width for
    // "u".
    void leaveBus(const std::string& service, uint32_t returnAfterMs)
    {
        expectOk("LeaveBus", [&](sd_bus_message* m) {
            return sd_bus_message_append(m, "su", service.c_str(),
                                         returnAfterMs);
        });
    }
    void joinBus(const std::string& service)
    {
        expectOk("JoinBus", [&](sd_bus_message* m) {
            return sd_bus_message_append(m, "s", service.c_str());
        });
    }
    void startTimeline(const std::string& name)
    {
        expectOk("StartTimeline", [&](sd_bus_message* m) {
            return sd_bus_message_append(m, "s", name.c_str());
        });
    }

    SimClient client;

  private:
    // Path and interface are the same for each call, so simulators are told apart by this bus name
    // alone.
    std::string name;

    // A failed call is recorded but does not stop the test, and the failure is located in this
    // helper, so the member name in the message is what identifies the call.
    void expectOk(const char* member, const SimClient::Append& append)
    {
        const CallResult r = client.call(name.c_str(), controlPath,
                                         controlInterface, member, append);
        EXPECT_TRUE(r.ok()) << member << ": " << r.error << " " << r.message;
    }
};

} // namespace mpci::test
