// SPDX-License-Identifier: Apache-2.0
#include "library_lock.hpp"

#include "cancellation.hpp"

#include <pthread.h>

namespace mpci
{
namespace
{

// A thread waiting for the lock, on its own stack for as long as it waits,
// in the queue of those that wait.
struct Waiter
{
    pthread_t thread{};
    pthread_cond_t turn = PTHREAD_COND_INITIALIZER;
    bool granted = false;
    Waiter* next = nullptr;
};

// Who holds the lock and who waits for it, in arrival order. A holder that
// lets go hands the lock to the first waiter itself, so that no thread
// arriving later takes it in between: the lock goes first come, first
// served. Plain data, constant-initialised and without a destructor: there
// before any exported function can run, and still usable while the process
// exits.
struct LockState
{
    pthread_mutex_t guard = PTHREAD_MUTEX_INITIALIZER; // guards the rest
    bool held = false;
    pthread_t holder{};
    Waiter* first = nullptr;
    Waiter* last = nullptr;
};
constinit LockState lockState;

// Set in a forked child when another thread held the lock as the process
// forked: the child does not have that thread, so nothing takes the lock
// there.
constinit bool heldBeforeFork = false;

// Whether the exiting thread holds the lock for good (holdLibraryAtExit).
constinit bool heldForGood = false;

void beforeFork() noexcept
{
    // No thread is half-way through the lock's bookkeeping in the child.
    pthread_mutex_lock(&lockState.guard);
}

void afterForkInParent() noexcept
{
    pthread_mutex_unlock(&lockState.guard);
}

// The child has one thread, the one that forked (the same pthread_t): the
// waiters are gone, and the lock is free unless another thread held it.
void afterForkInChild() noexcept
{
    lockState.first = nullptr;
    lockState.last = nullptr;
    heldBeforeFork = lockState.held &&
                     !pthread_equal(lockState.holder, pthread_self());
    pthread_mutex_unlock(&lockState.guard);
}

// Made on the first lock, after every global of the library: its
// destructor runs first of the library's teardown, at exit and at unload.
// Nothing can hold the lock at a fork before it is made, so that is when
// the fork is watched, too.
struct ExitHold
{
    ExitHold() noexcept
    {
        pthread_atfork(beforeFork, afterForkInParent, afterForkInChild);
    }
    ~ExitHold()
    {
        holdLibraryAtExit();
    }
    ExitHold(const ExitHold&) = delete;
    ExitHold& operator=(const ExitHold&) = delete;
};

void watchExit() noexcept
{
    static const ExitHold exitHold;
}

// How deep the holding thread is; only the holder reads or writes it.
constinit unsigned depth = 0;

// Constant-initialised: set before any exported function can run, and
// still there while the process exits.
using Hook = void (*)();
constinit Hook releaseHook = nullptr;

class Guard
{
  public:
    Guard() noexcept
    {
        pthread_mutex_lock(&lockState.guard);
    }
    ~Guard()
    {
        pthread_mutex_unlock(&lockState.guard);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
};

bool heldByThisThread() noexcept
{
    return lockState.held && pthread_equal(lockState.holder, pthread_self());
}

void acquire() noexcept
{
    // Waiting here is no cancellation point, as waiting for a mutex is not:
    // a thread cancelled while it waits keeps its place and takes the lock
    // in its turn, and the cancel acts at the call's next cancellation
    // point, whose unwind lets the lock go.
    watchExit();
    const CancelDeferred deferred;
    const Guard guard;
    if (heldByThisThread())
    {
        return;
    }
    if (!lockState.held)
    {
        lockState.held = true;
        lockState.holder = pthread_self();
        return;
    }
    Waiter self{pthread_self()};
    (lockState.last != nullptr ? lockState.last->next : lockState.first) =
        &self;
    lockState.last = &self;
    while (!self.granted)
    {
        pthread_cond_wait(&self.turn, &lockState.guard);
    }
    pthread_cond_destroy(&self.turn);
}

bool tryAcquire() noexcept
{
    watchExit();
    const Guard guard;
    if (heldByThisThread())
    {
        return true;
    }
    if (lockState.held)
    {
        return false;
    }
    lockState.held = true;
    lockState.holder = pthread_self();
    return true;
}

void release() noexcept
{
    const Guard guard;
    Waiter* next = lockState.first;
    if (next == nullptr)
    {
        lockState.held = false;
        return;
    }
    lockState.first = next->next;
    if (lockState.first == nullptr)
    {
        lockState.last = nullptr;
    }
    lockState.holder = next->thread;
    next->granted = true;
    // Under the guard: the waiter destroys its condition once it saw that
    // it was granted, which it sees only after the guard is let go.
    pthread_cond_signal(&next->turn);
}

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
    // Never let go: the process ends with the lock held.
    acquire();
    heldForGood = true;
    // Deeper than any hold of the teardown's own, so that the release hook
    // never runs on what the teardown destroys.
    ++depth;
}

LibraryLock::LibraryLock() noexcept
{
    acquire();
    ++depth;
}

LibraryLock::LibraryLock(std::try_to_lock_t) noexcept : owns(tryAcquire())
{
    if (owns)
    {
        ++depth;
    }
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
    if (--depth == 0)
    {
        release();
    }
}

} // namespace mpci
