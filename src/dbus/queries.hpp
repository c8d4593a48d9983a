// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "mpci.h"

#include "method_call.hpp"

#include <string>
#include <vector>

namespace mpci
{

/** getProperty (mpci.h) on the calls' connection, the library lock held. */
PropertyValue readProperty(const CallContext& calls, const std::string& service,
                           const std::string& path,
                           const std::string& interface,
                           const std::string& property);

/** getDedicatedPaths (mpci.h) on the calls' connection, the library lock
 * held. */
std::vector<std::string> findPaths(const CallContext& calls,
                                   const std::string& subtree,
                                   const std::string& interface);

} // namespace mpci
