// SPDX-License-Identifier: Apache-2.0
#include "library_lock.hpp"

#include "readiness.hpp"

#include <mutex>

namespace mpci
{
namespace
{

// A function-local static: constructed on first use, and its destructor is
// trivial, so a thread may still take it while the process exits.
std::recursive_mutex& libraryMutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}

// How deep the holding thread is; only the holder reads or writes it.
unsigned depth = 0;

} // namespace

LibraryLock::LibraryLock()
{
    libraryMutex().lock();
    ++depth;
}

LibraryLock::~LibraryLock()
{
    if (depth == 1)
    {
        refreshReadiness();
    }
    --depth;
    libraryMutex().unlock();
}

} // namespace mpci
