// SPDX-License-Identifier: Apache-2.0
#include "library_lock.hpp"

#include <pthread.h>

#include <system_error>

namespace mpci
{
namespace
{

// Set in a forked child when the lock was held as the process forked: by a
// thread the child does not have, or by the forking thread itself, which
// has another thread ID in the child. Nothing takes the lock there.
bool heldBeforeFork = false;

// Whether the exiting thread holds the lock for good (holdLibraryAtExit).
bool heldForGood = false;

void afterForkInChild() noexcept;

// Made on the first lock, after every global of the library: its
// destructor runs first of the library's teardown, at exit and at unload.
// Nothing can hold the lock at a fork before it is made, so that is when
// the fork is watched, too.
struct ExitHold
{
    ExitHold() noexcept
    {
        pthread_atfork(nullptr, nullptr, afterForkInChild);
    }
    ~ExitHold()
    {
        holdLibraryAtExit();
    }
    ExitHold(const ExitHold&) = delete;
    ExitHold& operator=(const ExitHold&) = delete;
};

// A function-local static: constructed on first use, and its destructor is
// trivial, so a thread may still take it while the process exits.
std::recursive_mutex& libraryMutex()
{
    static std::recursive_mutex mutex;
    static const ExitHold exitHold;
    return mutex;
}

// The child has one thread, so the lock is free unless another one held
// it as the process forked.
void afterForkInChild() noexcept
{
    if (libraryMutex().try_lock())
    {
        libraryMutex().unlock();
    }
    else
    {
        heldBeforeFork = true;
    }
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

void holdLibraryAtExit() noexcept
{
    if (heldForGood || heldBeforeFork)
    {
        return;
    }
    try
    {
        // Never let go: the process ends with the lock held.
        libraryMutex().lock();
    }
    catch (const std::system_error&)
    {
        return;
    }
    heldForGood = true;
    // Deeper than any hold of the teardown's own, so that the release hook
    // never runs on what the teardown destroys.
    ++depth;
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
