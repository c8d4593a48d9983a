// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <iostream>
#include <sstream>
#include <string>

namespace mpci::test
{

// Captures std::cerr, where the library prints, in this process and
// without a bus: for the unit tests of the parts that print.
class CerrCapture
{
  public:
    CerrCapture() : saved(std::cerr.rdbuf(text.rdbuf())) {}
    ~CerrCapture()
    {
        std::cerr.rdbuf(saved);
    }
    CerrCapture(const CerrCapture&) = delete;
    CerrCapture& operator=(const CerrCapture&) = delete;

    std::string str() const
    {
        return text.str();
    }

  private:
    std::ostringstream text;
    std::streambuf* saved;
};

} // namespace mpci::test
