// SPDX-License-Identifier: Apache-2.0
#include "library_lock.hpp"

namespace mpci
{

std::unique_lock<std::recursive_mutex> lockLibrary()
{
    // A function-local static: constructed on first use, and its destructor
    // is trivial, so a thread may still take it while the process exits.
    static std::recursive_mutex libraryMutex;
    return std::unique_lock<std::recursive_mutex>(libraryMutex);
}

} // namespace mpci
