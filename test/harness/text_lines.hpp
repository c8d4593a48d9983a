// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace mpci::test
{

// `text` written `times` times over.
std::string repeated(const std::string& text, std::size_t times);

// The lines of `text`, each without its newline; a last line without one
// counts too.
std::vector<std::string> linesOf(const std::string& text);

// How many newlines `text` has.
std::size_t lineCount(const std::string& text);

} // namespace mpci::test
