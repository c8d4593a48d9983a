// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <systemd/sd-bus.h>

#include <string>
#include <string_view>

namespace mpci::sim
{

// Whether `call` is a call of `member` of `interface` at `path` with
// arguments of signature `signature`.
inline bool isCall(sd_bus_message* call, std::string_view path,
                   std::string_view interface, const char* member,
                   const char* signature)
{
    const char* callPath = sd_bus_message_get_path(call);
    return callPath != nullptr && path == callPath &&
           sd_bus_message_is_method_call(call, std::string(interface).c_str(),
                                         member) > 0 &&
           sd_bus_message_has_signature(call, signature) > 0;
}

} // namespace mpci::sim
