// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "fixture/value.hpp"

#include <systemd/sd-bus.h>

#include <vector>

namespace mpci::sim
{

// Each returns 1 once the reply is queued (the sd-bus convention for a
// handled call), or a negative errno.

int replyError(sd_bus_message* call, const ErrorReply& error);

int replyValues(sd_bus_message* call, const std::vector<TypedValue>& args);

// Sends a method return that `fill` appended the arguments to.
template <typename Fill>
int replyWith(sd_bus_message* call, Fill&& fill)
{
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    if (r >= 0)
    {
        r = fill(reply);
    }
    if (r >= 0)
    {
        r = sd_bus_send(nullptr, reply, nullptr);
    }
    sd_bus_message_unref(reply);
    return r < 0 ? r : 1;
}

} // namespace mpci::sim
