// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <mutex> // std::try_to_lock_t

namespace mpci
{

/**
 * The library-wide lock that serialises every exported function, held for
 * the length of the object. It is recursive: a callback the library runs
 * may call into the library again from the same thread (a send from inside
 * ctrlFound). When the outermost hold on a thread ends, the release hook
 * runs first: the interface sets it to bring the descriptor a host waits
 * on up to date (interface/readiness.hpp), so that whatever the call left
 * queued for the connection's processing is shown there.
 *
 * It is fair: threads that wait get it in the order they came, each as the
 * holder ahead of it lets go, so that a thread that calls back to back
 * cannot keep another out. Waiting for it is no cancellation point.
 */
class LibraryLock
{
  public:
    /** Waits for the lock, behind the threads that came first. */
    LibraryLock() noexcept;
    /** Takes the lock only if no other thread holds it; see held(). */
    explicit LibraryLock(std::try_to_lock_t) noexcept;
    ~LibraryLock();
    LibraryLock(const LibraryLock&) = delete;
    LibraryLock& operator=(const LibraryLock&) = delete;

    bool held() const noexcept
    {
        return owns;
    }

  private:
    bool owns = true;
};

/** Sets what runs as the outermost hold on a thread ends, the lock still
 * held; nothing runs before it is set. Called once, while the library is
 * initialised. */
void setLockReleaseHook(void (*hook)()) noexcept;

/**
 * Takes the library lock for the rest of the process, as the exit (or an
 * unload) starts tearing the library down: it waits for a thread still
 * inside the library to leave it, and any thread that calls in afterwards
 * stops at the lock, so that none reaches what the teardown destroys. The
 * release hook does not run on this thread any more. A child forked while
 * another thread held the lock cannot take it (that thread is not in the
 * child, and neither can any other thread get in): there it is left
 * alone. Runs, before any other teardown of the library's, from the
 * destructor of an object the first lock makes; call it from the
 * destructor of any object the library makes later.
 */
void holdLibraryAtExit() noexcept;

/** Takes the library lock: `const auto lock = lockLibrary();`. */
inline LibraryLock lockLibrary()
{
    return {};
}

} // namespace mpci
