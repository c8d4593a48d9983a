// SPDX-License-Identifier: Apache-2.0
// Hosts that dispatch the library's connection on one thread, with a poll
// loop or an sd-event loop, while other threads call the library: replies
// another thread's call read, cancelled loop threads, and the default loops
// of threads that ended. The library keeps the loop it was given for the
// rest of the process, so the tests run in the order written, the poll
// loops first.
#include "mpci.h"

#include "async_completions.hpp"
#include "board.hpp"
#include "bus_call_timeout.hpp"
#include "bus_environment.hpp"
#include "consumer.hpp"
#include "host_thread.hpp"
#include "library.hpp"
#include "output_capture.hpp"
#include "simulator.hpp"

#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mpci::test
{
namespace
{

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// sd-bus's method-call timeout in this program, set in main().
constexpr auto callTimeout = 5s;

using LoopPtr = std::unique_ptr<sd_event, decltype(&sd_event_unref)>;

LoopPtr newLoop()
{
    sd_event* loop = nullptr;
    if (sd_event_new(&loop) < 0)
    {
        throw std::runtime_error("sd_event_new failed");
    }
    return {loop, sd_event_unref};
}

// EIDs 8 and 9 echo, after the given delays.
Board echoing(int delay8Ms, int delay9Ms)
{
    Board board = twoControllers();
    board.mctpEndpoint(8,
                       {{"default", {{"echo", true}, {"delayMs", delay8Ms}}}});
    board.mctpEndpoint(9,
                       {{"default", {{"echo", true}, {"delayMs", delay9Ms}}}});
    return board;
}

// One wait of a poll host on what it asked for: the descriptor and its
// events, until `until` (mpci_get_timeout's time) and at most `cap`.
int waitOnce(int fd, int events, uint64_t until, std::chrono::milliseconds cap)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t now =
        uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
    auto wait = cap;
    if (until != UINT64_MAX)
    {
        wait =
            std::min(wait, std::chrono::milliseconds(
                               until > now ? (until - now + 999) / 1000 : 0));
    }
    pollfd p{fd, static_cast<short>(events), 0};
    return ::poll(&p, 1, static_cast<int>(wait.count()));
}

// A worker's blocking sends to EID 9, each with a request of its own, a
// millisecond apart as a worker that polls its controllers makes them (so
// that the thread that dispatches gets the lock between them); returns how
// many did not come back intact.
int blockingSends(int count)
{
    int wrong = 0;
    for (int i = 0; i < count; ++i)
    {
        const std::vector<uint8_t> request{0x42, static_cast<uint8_t>(i),
                                           static_cast<uint8_t>(i >> 8)};
        std::vector<uint8_t> buffer(64, fill);
        uint32_t len = 64;
        const int r = mpci_send_msg(9, request.data(),
                                    static_cast<uint32_t>(request.size()),
                                    buffer.data(), &len, 1);
        buffer.resize(len);
        if (r != MPCI_OK || buffer != request)
        {
            ++wrong;
        }
        std::this_thread::sleep_for(1ms);
    }
    return wrong;
}

std::vector<uint8_t> asyncRequest(uintptr_t n)
{
    return {0x08, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
}

class ThreadedDispatchTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        Completions::clear();
        MCTP_RecvReq = nullptr;
        connectLibrary();
    }
    void TearDown() override
    {
        Completions::clear();
    }

    Completions completions;
    std::optional<Simulator> sim;
};

TEST_F(ThreadedDispatchTest, AnotherThreadsCallMakesThePolledDescriptorReady)
{
    // The polling thread asked for the descriptor, its events and the
    // timeout, and then another thread's call ran before it waited.
    struct Case
    {
        std::string name;
        Board board;
        bool ownSend; // the polling thread's own send to EID 8 is pending
        std::function<void()> otherThread;
        int status; // of the one completion
    };
    const std::vector<Case> cases = {
        // The pending reply comes after a second, the blocking call's own
        // after two: the blocking call reads the first while it waits.
        {"a blocking send reads the pending reply into sd-bus's queue",
         echoing(1000, 2000), true, [] { EXPECT_EQ(blockingSends(1), 0); },
         MPCI_OK},
        {"an asynchronous send brings a timeout the wait did not know",
         echoing(60000, 0), false,
         [this] { EXPECT_EQ(completions.startAsync(8, {0x08}, 8, 1, 1), 0); },
         MPCI_SEND_FAILED},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Completions::clear();
        sim.emplace(c.board.fixture);
        OutputCapture capture;
        if (c.ownSend)
        {
            ASSERT_EQ(completions.startAsync(8, {0x08}, 8, 1, 1), 0);
        }
        while (mpci_process() > 0)
        {}
        uint64_t until = UINT64_MAX;
        ASSERT_GE(mpci_get_timeout(&until), 0);
        const int fd = mpci_get_fd();
        const int events = mpci_get_events();
        ASSERT_GE(fd, 0);
        ASSERT_GT(events, 0);
        HostThread(c.otherThread).join();

        // Ready well before the cap, which is five call timeouts away.
        EXPECT_EQ(waitOnce(fd, events, until, 5 * callTimeout), 1);
        EXPECT_TRUE(pollUntil([] { return !Completions::seen.empty(); }));
        const auto [out, err] = capture.finish();
        ASSERT_EQ(Completions::seen.size(), 1u);
        EXPECT_EQ(Completions::seen[0].status, c.status);
        if (c.status == MPCI_OK)
        {
            EXPECT_THAT(Completions::seen[0].response, ElementsAre(0x08));
            EXPECT_EQ(out, "");
            EXPECT_EQ(err, "");
        }
        else
        {
            EXPECT_EQ(out, failedLine);
        }
        sim.reset();
    }
}

TEST_F(ThreadedDispatchTest, BlockingSendsBesideTheThreadThatDispatches)
{
    // Main dispatches the connection and keeps a few asynchronous sends in
    // flight, each done callback starting the next, while a worker makes
    // its blocking sends; every one of both kinds gets its own response.
    // The asynchronous replies trickle in while the blocking calls wait.
    sim.emplace(echoing(20, 0).fixture);
    constexpr int blocking = 100;
    constexpr uintptr_t inFlight = 8;
    for (const bool onEventLoop : {false, true})
    {
        SCOPED_TRACE(onEventLoop ? "an sd-event loop (mpci_attach_event)"
                                 : "a poll loop (mpci_get_fd)");
        Completions::clear();
        uintptr_t started = 0;
        std::atomic<bool> workerDone{false};
        auto topUp = [&] {
            while (!workerDone &&
                   started - Completions::seen.size() < inFlight &&
                   completions.startAsync(8, asyncRequest(started), 8, 1,
                                          started) == 0)
            {
                ++started;
            }
        };
        Completions::onDone = [&](const Completion&) { topUp(); };
        auto allDone = [&] {
            return workerDone && Completions::seen.size() == started;
        };
        std::atomic<int> wrong{-1};
        OutputCapture capture;
        LoopPtr loop(nullptr, sd_event_unref);
        if (onEventLoop)
        {
            loop = newLoop();
            ASSERT_EQ(mpci_attach_event(loop.get()), 0);
        }
        topUp();
        {
            HostThread worker([&] {
                wrong = blockingSends(blocking);
                workerDone = true;
            });
            if (onEventLoop)
            {
                EXPECT_TRUE(runLoopUntil(loop.get(), allDone, 60s));
            }
            else
            {
                EXPECT_TRUE(pollUntil(allDone, 60s));
            }
        }
        const auto [out, err] = capture.finish();
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_GE(started, inFlight);
        ASSERT_EQ(Completions::seen.size(), started);
        for (const auto& c : Completions::seen)
        {
            ASSERT_EQ(c.status, MPCI_OK) << c.context;
            ASSERT_EQ(c.response, asyncRequest(c.context)) << c.context;
        }
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, "");
    }
}

TEST_F(ThreadedDispatchTest,
       ACancelDuringADoneCallbackLeavesTheConnectionWorking)
{
    sim.emplace(echoing(0, 0).fixture);
    for (const bool onEventLoop : {false, true})
    {
        SCOPED_TRACE(onEventLoop ? "an sd-event loop in the worker"
                                 : "a poll loop in the worker");
        // A connection of its own, not yet attached anywhere.
        connectLibrary();
        Completions::clear();
        std::atomic<bool> running{false};
        std::atomic<bool> released{false};
        Completions::onDone = [&](const Completion&) {
            running = true;
            // The host's callback waits in a cancellation point.
            const auto end = std::chrono::steady_clock::now() + 30s;
            while (!released && std::chrono::steady_clock::now() < end)
            {
                ::poll(nullptr, 0, 10);
            }
        };
        HostThread worker([&] {
            if (onEventLoop)
            {
                const LoopPtr loop = newLoop();
                mpci_attach_event(loop.get());
                completions.startAsync(9, {0x66}, 8, 1, 1);
                for (;;)
                {
                    sd_event_run(loop.get(), 100000);
                    pthread_testcancel();
                }
            }
            completions.startAsync(9, {0x66}, 8, 1, 1);
            for (;;)
            {
                pollUntil([] { return false; }, 100ms);
                pthread_testcancel();
            }
        });
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (!running && std::chrono::steady_clock::now() < end)
        {
            ::poll(nullptr, 0, 10);
        }
        const bool ran = running;
        worker.cancel();
        released = true;
        EXPECT_EQ(worker.join(), PTHREAD_CANCELED);
        ASSERT_TRUE(ran);
        Completions::clear();

        // Processed here now, then on a new loop.
        ASSERT_EQ(completions.startAsync(9, {0x67}, 8, 1, 2), 0);
        EXPECT_TRUE(pollUntil([] { return !Completions::seen.empty(); }));
        ASSERT_EQ(Completions::seen.size(), 1u);
        EXPECT_EQ(Completions::seen[0].status, MPCI_OK);
        EXPECT_THAT(Completions::seen[0].response, ElementsAre(0x67));
        if (onEventLoop)
        {
            const LoopPtr next = newLoop();
            ASSERT_EQ(mpci_attach_event(next.get()), 0);
            ASSERT_EQ(completions.startAsync(9, {0x68}, 8, 1, 3), 0);
            EXPECT_TRUE(runLoopUntil(next.get(), [] {
                return Completions::seen.size() == 2;
            }));
            ASSERT_EQ(Completions::seen.size(), 2u);
            EXPECT_EQ(Completions::seen[1].status, MPCI_OK);
            EXPECT_THAT(Completions::seen[1].response, ElementsAre(0x68));
        }
    }
}

TEST_F(ThreadedDispatchTest, AnEndedThreadsDefaultLoopIsNeverFreed)
{
    sim.emplace(echoing(0, 0).fixture);
    for (const bool connected : {false, true})
    {
        SCOPED_TRACE(connected ? "with a connection" : "before any connection");
        if (connected)
        {
            connectLibrary();
        }
        else
        {
            ::bus.reset();
        }
        HostThread([] { EXPECT_EQ(mpci_attach_event(nullptr), 0); }).join();

        // A thread that reuses the ended thread's stack (and so its
        // thread-local storage) keeps its own default loop while the
        // library lets go of the ended thread's one.
        std::mutex m;
        std::condition_variable cv;
        bool haveLoop = false;
        bool attached = false;
        sd_event* before = nullptr;
        sd_event* after = nullptr;
        const LoopPtr other = newLoop();
        {
            HostThread next([&] {
                sd_event_default(&before);
                std::unique_lock lock(m);
                haveLoop = true;
                cv.notify_one();
                cv.wait(lock, [&] { return attached; });
                sd_event_default(&after);
            });
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return haveLoop; });
            EXPECT_EQ(mpci_attach_event(other.get()), 0);
            attached = true;
            cv.notify_one();
        }
        EXPECT_EQ(before, after);
        sd_event_unref(after);
        sd_event_unref(before);

        // The library goes on with the loop it has now.
        connectLibrary();
        Completions::clear();
        ASSERT_EQ(completions.startAsync(9, {0x69}, 8, 1, 1), 0);
        EXPECT_TRUE(runLoopUntil(other.get(), [] {
            return !Completions::seen.empty();
        }));
        ASSERT_EQ(Completions::seen.size(), 1u);
        EXPECT_EQ(Completions::seen[0].status, MPCI_OK);
    }
}

} // namespace
} // namespace mpci::test

const char* const mpci::test::busCallTimeout = "5s";
