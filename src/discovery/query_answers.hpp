// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "dbus/queries.hpp"
#include "discovery_steps.hpp"

namespace mpci
{

// How both runners hand a query's outcome to the discovery: a failure is
// printed with the line getDedicatedPaths and getProperty print for it,
// then answered as they answer it.

/** A paths query: a failure prints "Error getting managed objects: <what>"
 * and is answered with the paths read before it. */
void answerPaths(Discovery& discovery, PathsOutcome&& outcome);

/** A property query: a failure prints "Failed to get property from <path>:
 * <what>" and is answered with the empty value.
 * @throws as Discovery::acceptValue. */
void answerValue(Discovery& discovery, const DiscoveryQuery& query,
                 const Outcome<PropertyValue>& outcome);

} // namespace mpci
