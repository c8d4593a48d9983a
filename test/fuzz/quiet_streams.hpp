// SPDX-License-Identifier: Apache-2.0
// The library's diagnostics would drown the fuzzer's own output.
#pragma once

#include <iostream>
#include <streambuf>

namespace mpci::fuzz
{

class Discard : public std::streambuf
{
  protected:
    int overflow(int c) override
    {
        return c;
    }
};

// Sends std::cerr nowhere for the rest of the run. The buffer is never
// destroyed: the streams are flushed once more after the program's globals
// are gone.
inline void discardCerr()
{
    static Discard* const discard = new Discard;
    std::cerr.rdbuf(discard);
}

} // namespace mpci::fuzz
