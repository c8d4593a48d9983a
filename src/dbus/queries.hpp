// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "mpci.h"

#include "method_call.hpp"
#include "outcome.hpp"

#include <sdbusplus/message.hpp>

#include <string>
#include <vector>

namespace mpci
{

/** A paths query that failed, with the paths its reply gave before it broke
 * (none for a call that failed). */
struct PathsFailure
{
    CallFailure failure;
    std::vector<std::string> readBeforeIt;
};

using PathsOutcome = Outcome<std::vector<std::string>, PathsFailure>;

/** The value of a Properties.Get reply; a reply that holds no variant fails
 * as one of the wrong shape. */
Outcome<PropertyValue> readValue(sdbusplus::message_t& reply);

/** The paths of a GetSubTreePaths reply, read straight into the result; a
 * reply that breaks part-way fails as one of the wrong shape. */
PathsOutcome readPaths(sdbusplus::message_t& reply);

/**
 * Properties.Get(interface, property) of service at path on the calls'
 * connection, the library lock held.
 * @throws sdbusplus::exception::SdBusError when the request cannot be built
 *         (a malformed name or path): that is the caller's error.
 */
Outcome<PropertyValue> readProperty(
    const CallContext& calls, const std::string& service,
    const std::string& path, const std::string& interface,
    const std::string& property);

/** The mapper's GetSubTreePaths(subtree, 0, [interface]) on the calls'
 * connection, the library lock held. */
PathsOutcome findPaths(const CallContext& calls, const std::string& subtree,
                       const std::string& interface);

} // namespace mpci
