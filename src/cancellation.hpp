// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cxxabi.h>
#include <pthread.h>

// A thread cancelled inside the library unwinds through it with glibc's
// forced-unwind exception, abi::__forced_unwind. A catch-all handler must
// rethrow it, so every function with one first has
//
//     catch (const abi::__forced_unwind&) { throw; }
//
// That exception has no C++ object: the handler's reference is bound to a
// null address, which UndefinedBehaviorSanitizer's null check reports. The
// functions that catch it are marked with this attribute, which turns that
// one check off for them alone.
#define MPCI_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null")))

namespace mpci
{

/**
 * Keeps a cancel from acting inside sd-bus for the length of the object.
 * sd-bus is C built without unwind cleanups (Debian's 252 is): a thread
 * unwound out of the middle of sd_bus_call would leave sd-bus's own
 * reference to the request behind, and a dispatch cut short would leave the
 * connection refusing every later one. So the library lets sd-bus finish
 * (with the reply, an error, or its call timeout) and acts on the cancel
 * right after, with pthread_testcancel() outside this object's scope; the
 * thread then unwinds through the library's own frames only.
 */
class CancelDeferred
{
  public:
    CancelDeferred() noexcept
    {
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
    }
    ~CancelDeferred()
    {
        pthread_setcancelstate(previous, nullptr);
    }
    CancelDeferred(const CancelDeferred&) = delete;
    CancelDeferred& operator=(const CancelDeferred&) = delete;

  private:
    int previous = PTHREAD_CANCEL_ENABLE;
};

} // namespace mpci
