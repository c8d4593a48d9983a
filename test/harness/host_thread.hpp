// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <pthread.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <utility>

namespace mpci::test
{

/**
 * A host thread made with pthread_create, as a C host makes it, so that
 * pthread_cancel and the thread's end behave as they do there. Joined by
 * the destructor.
 */
class HostThread
{
  public:
    explicit HostThread(std::function<void()> body) : body(std::move(body))
    {
        if (pthread_create(&thread, nullptr, run, this) != 0)
        {
            throw std::runtime_error("pthread_create failed");
        }
    }
    ~HostThread()
    {
        join();
    }
    HostThread(const HostThread&) = delete;
    HostThread& operator=(const HostThread&) = delete;

    /** The thread's result: PTHREAD_CANCELED when it was cancelled. */
    void* join()
    {
        if (!joined)
        {
            pthread_join(thread, &result);
            joined = true;
        }
        return result;
    }

    /** Whether the thread ended within `limit` (then join() returns at
     * once). */
    bool endsWithin(std::chrono::seconds limit)
    {
        if (!joined)
        {
            timespec until{};
            clock_gettime(CLOCK_REALTIME, &until);
            until.tv_sec += limit.count();
            joined = pthread_timedjoin_np(thread, &result, &until) == 0;
        }
        return joined;
    }

    void cancel()
    {
        pthread_cancel(thread);
    }

  private:
    static void* run(void* self)
    {
        static_cast<HostThread*>(self)->body();
        return nullptr;
    }

    std::function<void()> body;
    pthread_t thread{};
    bool joined = false;
    void* result = nullptr;
};

} // namespace mpci::test
