// SPDX-License-Identifier: Apache-2.0
// Hosts as BMC management processes are: worker threads that send at once,
// threads that are cancelled or end after they registered, signal handlers
// and timers, callbacks that throw, and a standard error that fails.
#include "mpci.h"

#include "board.hpp"
#include "bus_environment.hpp"
#include "consumer.hpp"
#include "host_thread.hpp"
#include "library.hpp"
#include "output_capture.hpp"
#include "simulator.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/time.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <streambuf>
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

// EID 8 echoes after `delayMs`, EID 9 echoes at once; both are controllers.
Board slowAndQuick(int delayMs)
{
    Board board = twoControllers();
    board.mctpEndpoint(8,
                       {{"default", {{"echo", true}, {"delayMs", delayMs}}}});
    return board;
}

class ThreadedHostsTest : public ConsumerTest
{
  protected:
    // The library still answers on another thread, with its lock free.
    static void expectUsable()
    {
        const auto s = sendTo(9, {0x5a, 0xa5}, 1);
        EXPECT_EQ(s.result, MPCI_OK) << s.out << s.err;
        EXPECT_THAT(s.response(), ElementsAre(0x5a, 0xa5));
    }
};

TEST_F(ThreadedHostsTest, ACancelledThreadUnwindsThroughTheLibrary)
{
    struct Case
    {
        std::string name;
        bool hangServices; // the registration's property reads never answer
        std::function<void()> call;
    };
    const std::vector<Case> cases =
        {
            {"blocked in mpci_send_msg", false,
             [] {
        std::vector<uint8_t> buffer(64);
        uint32_t len = 64;
        const uint8_t request[] = {1, 2, 3};
        mpci_send_msg(8, request, 3, buffer.data(), &len, 3);
             }},
            {"blocked in mpci_register", true,
             [] { mpci_register(vendor, 0, onFound, onReceive); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        sim.emplace(slowAndQuick(2000).fixture);
        {
            std::optional<Hang> hang;
            if (c.hangServices)
            {
                hang.emplace(sim->pid());
            }
            HostThread worker(c.call);
            std::this_thread::sleep_for(500ms);
            worker.cancel();
            // It ends as cancelled once the call it waits in is over.
            EXPECT_EQ(worker.join(), PTHREAD_CANCELED);
        }
        // The process goes on, and the lock was released on the way out.
        connectLibrary();
        expectUsable();
        sim.reset();
    }
}

TEST_F(ThreadedHostsTest, FourThreadsSendAtOnceAndEachGetsItsOwnResponses)
{
    sim.emplace(twoControllers().fixture);
    constexpr int threads = 4;
    constexpr int sends = 200;
    std::atomic<int> wrong{0};
    std::atomic<int> received{0};
    static std::atomic<int>* receivedCount = nullptr;
    receivedCount = &received;
    MCTP_RecvReq = [](uint8_t, uint8_t*, uint32_t, uint32_t, uint32_t) {
        receivedCount->fetch_add(1);
        return 0;
    };
    {
        OutputCapture capture;
        std::vector<std::unique_ptr<HostThread>> workers;
        for (int t = 0; t < threads; ++t)
        {
            workers.push_back(std::make_unique<HostThread>([t, &wrong] {
                for (int i = 0; i < sends; ++i)
                {
                    // A request of its own: thread, index, and a tail whose
                    // length varies.
                    std::vector<uint8_t> request{static_cast<uint8_t>(t),
                                                 static_cast<uint8_t>(i),
                                                 static_cast<uint8_t>(i >> 8)};
                    request.resize(3 + (i * 7 + t) % 300,
                                   static_cast<uint8_t>(t * 31 + i));
                    std::vector<uint8_t> buffer(512, fill);
                    uint32_t len = 512;
                    const int r = mpci_send_msg(
                        static_cast<uint8_t>(8 + t % 2), request.data(),
                        static_cast<uint32_t>(request.size()), buffer.data(),
                        &len, 1);
                    buffer.resize(len);
                    if (r != MPCI_OK || buffer != request)
                    {
                        ++wrong;
                    }
                }
            }));
        }
        workers.clear();
        const auto [out, err] = capture.finish();
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, "");
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(received.load(), threads * sends);
    EXPECT_EQ(exchangeCount(*sim), size_t{threads * sends});
}

TEST_F(ThreadedHostsTest, ACallbackMayCallBackIntoTheLibrary)
{
    sim.emplace(twoControllers().fixture);
    static Sent fromCallback;
    fromCallback = {};
    const int r = mpci_register(
        vendor, 0,
        [](uint8_t, EidEntry*) {
        fromCallback.buffer.assign(8, fill);
        fromCallback.respLen = 8;
        const uint8_t request[] = {0x42};
        fromCallback.result =
            mpci_send_msg(9, request, 1, fromCallback.buffer.data(),
                          &fromCallback.respLen, 1);
        return 0;
        },
        onReceive);
    EXPECT_EQ(r, MPCI_OK);
    EXPECT_EQ(fromCallback.result, MPCI_OK);
    EXPECT_THAT(fromCallback.response(), ElementsAre(0x42));
}

TEST_F(ThreadedHostsTest, AThrowingReceiveCallbackLeavesTheSuccess)
{
    sim.emplace(twoControllers().fixture);
    struct Case
    {
        std::string name;
        RecvReqCallback callback;
    };
    const std::vector<Case> cases = {
        {"std::exception",
         [](uint8_t, uint8_t*, uint32_t, uint32_t, uint32_t) -> int {
             throw std::runtime_error("host callback failed");
         }},
        {"anything else",
         [](uint8_t, uint8_t*, uint32_t, uint32_t, uint32_t) -> int {
             throw 42;
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        MCTP_RecvReq = c.callback;
        const auto s = sendTo(9, {0x01, 0x02, 0x03}, 3);
        EXPECT_EQ(s.result, MPCI_OK);
        EXPECT_EQ(s.respLen, 3u);
        EXPECT_THAT(s.response(), ElementsAre(0x01, 0x02, 0x03));
        EXPECT_EQ(s.out, "");
        EXPECT_EQ(s.err, "");
    }
    EXPECT_EQ(exchangeCount(*sim), 2u);
}

// Every write fails.
class FailingBuffer : public std::streambuf
{
  protected:
    int_type overflow(int_type) override
    {
        return traits_type::eof();
    }
};

// Points file descriptor 2 at /dev/full until destroyed.
class FullStandardError
{
  public:
    FullStandardError() : saved(::dup(2))
    {
        const int full = ::open("/dev/full", O_WRONLY);
        ::dup2(full, 2);
        ::close(full);
    }
    ~FullStandardError()
    {
        ::dup2(saved, 2);
        ::close(saved);
    }
    FullStandardError(const FullStandardError&) = delete;
    FullStandardError& operator=(const FullStandardError&) = delete;

  private:
    int saved;
};

TEST_F(ThreadedHostsTest, AFailingStandardErrorNeitherThrowsNorEndsACall)
{
    // An unsupported device makes the registration write a line to
    // standard error; EID 7 is unknown, so each send attempt writes one.
    Board board = twoControllers();
    board.device("card2", vendor, 0x10E3, 5, 0);
    sim.emplace(board.fixture);

    for (const bool fullDescriptor : {false, true})
    {
        SCOPED_TRACE(
            fullDescriptor ? "fd 2 on /dev/full" : "a failing stream buffer");
        sim->clearCalls();
        clearCallbacks();
        std::cerr.clear();
        const auto flags = std::cerr.flags();
        std::cerr << std::showbase;
        const auto hostFlags = std::cerr.flags();
        std::cerr.exceptions(std::ios::badbit);
        FailingBuffer failing;
        std::streambuf* original = nullptr;
        std::optional<FullStandardError> full;

        OutputCapture capture;
        if (fullDescriptor)
        {
            full.emplace();
        }
        else
        {
            original = std::cerr.rdbuf(&failing);
        }
        int registered = -1;
        uint32_t len = 16;
        std::vector<uint8_t> buffer(16);
        int sent = -1;
        EXPECT_NO_THROW({
            registered = mpci_register(vendor, 0, onFound, onReceive);
            const uint8_t request[] = {0x01};
            sent = mpci_send_msg(7, request, 1, buffer.data(), &len, 3);
        });
        // The host's stream as the host set it.
        EXPECT_EQ(std::cerr.exceptions(), std::ios::badbit);
        EXPECT_TRUE(std::cerr.good());
        EXPECT_EQ(std::cerr.flags(), hostFlags);
        if (original != nullptr)
        {
            std::cerr.rdbuf(original);
        }
        full.reset();
        const auto [out, err] = capture.finish();
        std::cerr.exceptions(std::ios::goodbit);
        std::cerr.flags(flags);

        EXPECT_EQ(registered, MPCI_OK);
        EXPECT_THAT(seen.eidTables, ElementsAre(ElementsAre(8, 9)));
        EXPECT_EQ(sent, MPCI_SEND_FAILED);
        EXPECT_EQ(out, repeated(failedLine, 3));
        EXPECT_EQ(err, "");
        EXPECT_EQ(exchangeCount(*sim), 3u);
    }
}

TEST_F(ThreadedHostsTest, AConnectionOutlivesTheThreadThatRegistered)
{
    sim.emplace(twoControllers().fixture);
    {
        HostThread worker([] {
            EXPECT_EQ(mpci_register(vendor, 0, onFound, onReceive), MPCI_OK);
        });
    }
    // The worker has ended; its connection still serves other threads.
    expectUsable();

    // A thread that reuses the ended thread's stack (and so its
    // thread-local storage) keeps its own default connection while the
    // library lets go of the ended thread's one.
    std::mutex m;
    std::condition_variable cv;
    bool registered = false;
    sd_bus* before = nullptr;
    sd_bus* after = nullptr;
    {
        HostThread next([&] {
            sd_bus_default(&before);
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return registered; });
            sd_bus_default(&after);
        });
        std::this_thread::sleep_for(100ms);
        const auto r = registerConsumer();
        EXPECT_EQ(r.result, MPCI_OK) << r.err;
        {
            std::lock_guard lock(m);
            registered = true;
        }
        cv.notify_one();
    }
    EXPECT_EQ(before, after);
    sd_bus_unref(after);
    sd_bus_unref(before);
    expectUsable();
}

void onTick(int) {}

// A periodic timer whose signal has a handler, until destroyed.
class Ticking
{
  public:
    explicit Ticking(bool restart)
    {
        struct sigaction sa
        {};
        sa.sa_handler = onTick;
        sa.sa_flags = restart ? SA_RESTART : 0;
        sigaction(SIGALRM, &sa, &previous);
        const itimerval every10ms{{0, 10000}, {0, 10000}};
        setitimer(ITIMER_REAL, &every10ms, nullptr);
    }
    ~Ticking()
    {
        const itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &previous, nullptr);
    }
    Ticking(const Ticking&) = delete;
    Ticking& operator=(const Ticking&) = delete;

  private:
    struct sigaction previous
    {};
};

TEST_F(ThreadedHostsTest, ASignalDuringTheWaitNeverSendsTheRequestTwice)
{
    sim.emplace(slowAndQuick(300).fixture);
    // poll() is never restarted after a handler, SA_RESTART or not.
    for (const bool restart : {false, true})
    {
        SCOPED_TRACE(restart ? "SA_RESTART" : "no SA_RESTART");
        sim->clearCalls();
        clearCallbacks();
        Ticking ticking(restart);
        const auto s = sendTo(8, {0x0a, 0x0b}, 3);
        EXPECT_EQ(s.result, MPCI_OK);
        EXPECT_THAT(s.response(), ElementsAre(0x0a, 0x0b));
        EXPECT_EQ(s.out, "");
        EXPECT_EQ(s.err, "");
        EXPECT_EQ(exchangeCount(*sim), 1u);
    }
}

TEST_F(ThreadedHostsTest, ASignalDuringTheWaitFailsOnceWhereAnEventLoopRuns)
{
    // With an event loop attached the library does not process the
    // connection, so it cannot go on waiting: the attempt fails, and no
    // other attempt is made while the first may still be answered.
    sim.emplace(slowAndQuick(300).fixture);
    sd_event* loop = nullptr;
    ASSERT_GE(sd_event_new(&loop), 0);
    ASSERT_GE(sd_bus_attach_event(mpci::test::libraryBus(), loop, 0), 0);
    {
        Ticking ticking(false);
        const auto s = sendTo(8, {0x0a, 0x0b}, 3);
        EXPECT_EQ(s.result, MPCI_SEND_FAILED);
        EXPECT_EQ(s.out, failedLine);
        EXPECT_EQ(s.err, "D-Bus method call failed: sd_bus_call: "
                         "System.Error.EINTR: Interrupted system call\n");
        EXPECT_EQ(exchangeCount(*sim), 1u);
    }
    // The host's loop dispatches the late reply; later sends get their own.
    std::this_thread::sleep_for(400ms);
    while (sd_event_run(loop, 0) > 0)
    {}
    sd_bus_detach_event(mpci::test::libraryBus());
    sd_event_unref(loop);
    expectUsable();
}

} // namespace
} // namespace mpci::test

int main(int argc, char** argv)
{
    // Before any sd-bus call of this process: sd-bus caches the value. A
    // cancel acts once the call it came during is over, so the hung
    // service's calls end after this long.
    ::setenv("SYSTEMD_BUS_TIMEOUT", "3s", 1);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new mpci::test::BusEnvironment);
    return RUN_ALL_TESTS();
}
