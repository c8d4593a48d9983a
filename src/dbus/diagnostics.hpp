// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <exception>
#include <string_view>

namespace mpci
{

/** Writes "<lead><what>" and a newline to standard error and flushes it. */
void reportFailure(std::string_view lead, const std::exception& error);

/** The same with the lead in two pieces, "<lead><subject>: <what>". */
void reportFailure(std::string_view lead, std::string_view subject,
                   const std::exception& error);

} // namespace mpci
