// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sdbusplus/exception.hpp>
#include <sdbusplus/message.hpp>

namespace mpci
{

/** How one D-Bus call of the library failed, carried up to its report. */
struct CallFailure
{
    enum class Kind
    {
        // The call could not be made, or it was answered with an error.
        failedCall,
        // The reply does not hold what the call returns.
        wrongShape,
        // The response is longer than the caller takes; never printed.
        tooLong,
    };

    // The step that failed and its error, as the binding names them; its
    // what() is the text the reports print.
    sdbusplus::exception::SdBusError error;
    // The request went out, and a signal cut the wait for its reply short
    // where the library could not go on waiting: the daemon may still
    // answer it, and sending it again would make a second request.
    bool mayStillBeAnswered = false;
    Kind kind = Kind::failedCall;
};

} // namespace mpci
