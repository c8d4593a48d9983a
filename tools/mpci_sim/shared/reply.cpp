// SPDX-License-Identifier: Apache-2.0
#include "shared/reply.hpp"

#include "fixture/value_writer.hpp"

namespace mpci::sim
{

int replyError(sd_bus_message* call, const ErrorReply& error)
{
    // Not SD_BUS_ERROR_MAKE_CONST: its compound literal is not C++.
    sd_bus_error e{};
    e.name = error.name.c_str();
    e.message = error.message ? error.message->c_str() : nullptr;
    const int r = sd_bus_reply_method_error(call, &e);
    return r < 0 ? r : 1;
}

int replyValues(sd_bus_message* call, const std::vector<TypedValue>& args)
{
    return replyWith(call, [&args](sd_bus_message* reply) {
        return appendValues(reply, args);
    });
}

} // namespace mpci::sim
