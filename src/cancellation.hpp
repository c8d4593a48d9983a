// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cxxabi.h>
#include <pthread.h>

#include <exception>
#include <type_traits>
#include <utility>

// A thread cancelled inside the library unwinds through it with glibc's
// forced-unwind exception, abi::__forced_unwind, which a catch-all handler
// must rethrow. That exception has no C++ object: the handler's reference
// is bound to a null address, which UndefinedBehaviorSanitizer's null check
// reports. The one function that catches it, catchAllButUnwind, and
// diagnostics' writer are marked with this attribute, which turns that one
// check off for them alone.
#define MPCI_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null")))

namespace mpci
{

/**
 * Keeps a cancel from acting inside sd-bus for the length of the object:
 * sd-bus cannot be unwound out of (docs/reliability.md). Alone, for work
 * after which the thread's next cancellation point comes soon enough (a
 * callback's return to its loop); else cancelDeferred.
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

/**
 * Runs `work` with cancels kept out (CancelDeferred), then acts on one that
 * came meanwhile: the thread unwinds from here, after `work` returned.
 * @return what `work` returns.
 */
template <typename Work>
decltype(auto) cancelDeferred(Work&& work)
{
    if constexpr (std::is_void_v<std::invoke_result_t<Work&>>)
    {
        {
            const CancelDeferred deferred;
            work();
        }
        pthread_testcancel();
    }
    else
    {
        auto result = [&] {
            const CancelDeferred deferred;
            return work();
        }();
        pthread_testcancel();
        return result;
    }
}

/**
 * Runs `work`; an exception it throws ends in `otherwise`, which is given
 * the std::exception (null for any other type) and runs inside the handler:
 * it may keep the exception (std::current_exception) but never write a
 * line (diagnostics.hpp). A cancelled thread's unwind passes through.
 * @return what `work` returns, or else what `otherwise` returns.
 */
template <typename Work, typename Otherwise>
MPCI_CATCHES_FORCED_UNWIND auto catchAllButUnwind(Work&& work,
                                                  Otherwise&& otherwise)
    -> std::invoke_result_t<Work&>
{
    try
    {
        return work();
    }
    catch (const abi::__forced_unwind&)
    {
        throw;
    }
    catch (const std::exception& e)
    {
        return otherwise(&e);
    }
    catch (...)
    {
        return otherwise(nullptr);
    }
}

} // namespace mpci
