// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sdbusplus/exception.hpp>
#include <sdbusplus/message.hpp>

#include <optional>

namespace mpci
{

/** How one D-Bus call of the library failed, carried up to its report. */
struct CallFailure
{
    // The step that failed and its error, as the binding names them; its
    // what() is the text the reports print.
    sdbusplus::exception::SdBusError error;
    // The request went out, and a signal cut the wait for its reply short
    // where the library could not go on waiting: the daemon may still
    // answer it, and sending it again would make a second request.
    bool mayStillBeAnswered = false;
};

/** A call's reply, or how it failed: exactly one of the two is set. */
struct CallResult
{
    std::optional<sdbusplus::message_t> reply;
    std::optional<CallFailure> failure;
};

} // namespace mpci
