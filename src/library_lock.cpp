// SPDX-License-Identifier: Apache-2.0
#include "library_lock.hpp"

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

// Constant-initialised: set before any exported function can run, and
// still there while the process exits.
void (*releaseHook)() = nullptr;

} // namespace

void setLockReleaseHook(void (*hook)()) noexcept
{
    // Set while the library is initialised, before any thread can hold
    // the lock.
    releaseHook = hook;
}

LibraryLock::LibraryLock()
{
    libraryMutex().lock();
    ++depth;
}

LibraryLock::LibraryLock(std::try_to_lock_t) noexcept :
    owns(libraryMutex().try_lock())
{
    depth += owns ? 1 : 0;
}

LibraryLock::~LibraryLock()
{
    if (!owns)
    {
        return;
    }
    if (depth == 1 && releaseHook != nullptr)
    {
        releaseHook();
    }
    --depth;
    libraryMutex().unlock();
}

} // namespace mpci
