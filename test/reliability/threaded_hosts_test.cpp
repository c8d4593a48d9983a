// SPDX-License-Identifier: Apache-2.0
// Hosts as BMC management processes are: worker threads that send at once,
// threads that are cancelled or end after they registered, signal handlers
// and timers, callbacks that throw, and a standard error that fails.
#include "mpci.h"

#include "board.hpp"
#include "bus_call_timeout.hpp"
#include "bus_environment.hpp"
#include "consumer.hpp"
#include "host_thread.hpp"
#include "library.hpp"
#include "output_capture.hpp"
#include "simulator.hpp"
#include "temp_dir.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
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

TEST_F(ThreadedHostsTest, ACancelWhileWaitingForTheLockKeepsTheQueueWhole)
{
    // One thread holds the lock in a slow send, a second waits for it and
    // is cancelled there, a third waits behind the second: the cancelled
    // one still ends as cancelled, and the third gets the lock in its turn.
    sim.emplace(slowAndQuick(1500).fixture);
    auto send = [](uint8_t eid, uint8_t tag) {
        const uint8_t request[] = {tag, 0x3c};
        uint8_t response[8] = {};
        uint32_t len = sizeof(response);
        const int r =
            mpci_send_msg(eid, request, sizeof(request), response, &len, 1);
        return r == MPCI_OK && len == sizeof(request) && response[0] == tag &&
               response[1] == 0x3c;
    };
    std::atomic<bool> holderAnswered{false};
    std::atomic<bool> lastAnswered{false};
    std::atomic<bool> lastEnded{false};
    {
        OutputCapture quiet;
        HostThread holder([&] { holderAnswered = send(8, 1); });
        // Inside the slow call; the two others queue behind it.
        std::this_thread::sleep_for(300ms);
        HostThread cancelled([&] { send(9, 2); });
        std::this_thread::sleep_for(300ms);
        HostThread last([&] {
            lastAnswered = send(9, 3);
            lastEnded = true;
        });
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(lastEnded);
        cancelled.cancel();
        EXPECT_EQ(cancelled.join(), PTHREAD_CANCELED);
        EXPECT_TRUE(last.endsWithin(20s));
        EXPECT_EQ(holder.join(), nullptr);
        quiet.finish();
    }
    EXPECT_TRUE(holderAnswered);
    EXPECT_TRUE(lastAnswered);
    expectUsable();
}

// Waits for `condition`, at most `limit`; whether it held.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = 20s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() >= end)
        {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Points file descriptor 2 at a pipe nobody reads, until destroyed: a log
// pipe that lags. It is full but for a few bytes, so the writer of a line
// blocks part-way, right after the line's lead, and lineStarted() tells
// that one began.
class StuckStandardError
{
  public:
    StuckStandardError() : saved(::dup(2))
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
        {
            throw std::runtime_error("pipe2 failed");
        }
        readEnd = fds[0];
        writeEnd = fds[1];
        // Whole pages, each written at once (PIPE_BUF), until none is free.
        std::vector<char> page(4096, '.');
        ::fcntl(writeEnd, F_SETFL, O_NONBLOCK);
        while (::write(writeEnd, page.data(), page.size()) > 0)
        {}
        ::fcntl(writeEnd, F_SETFL, 0);
        // One page out, and all but its last `room` bytes in again: a small
        // first piece of a line still fits there, and nothing after it.
        if (::read(readEnd, page.data(), page.size()) !=
                static_cast<ssize_t>(page.size()) ||
            ::write(writeEnd, page.data(), page.size() - room) !=
                static_cast<ssize_t>(page.size() - room))
        {
            throw std::runtime_error("the pipe did not fill");
        }
        level = queued();
        std::cerr.flush();
        ::dup2(writeEnd, 2);
    }
    ~StuckStandardError()
    {
        ::dup2(saved, 2);
        ::close(saved);
        ::close(writeEnd);
        ::close(readEnd);
    }
    StuckStandardError(const StuckStandardError&) = delete;
    StuckStandardError& operator=(const StuckStandardError&) = delete;

    bool lineStarted() const
    {
        return queued() > level;
    }

    // Empties the pipe once, so that a blocked writer can go on.
    void drain()
    {
        std::vector<char> sink(static_cast<size_t>(queued()));
        if (!sink.empty())
        {
            (void)::read(readEnd, sink.data(), sink.size());
        }
    }

  private:
    int queued() const
    {
        int n = 0;
        ::ioctl(readEnd, FIONREAD, &n);
        return n;
    }

    // Room for a line's lead ("D-Bus method call failed: ", 26 bytes), not
    // for what follows it.
    static constexpr size_t room = 40;

    int saved;
    int readEnd = -1;
    int writeEnd = -1;
    int level = 0;
};

// Longer than a pipe's page: written in more than one piece.
const std::string longText(size_t{3} * 4096, 'x');

bool asyncDone = false;
void noteDone(void*, uint8_t, int, uint8_t*, uint32_t)
{
    asyncDone = true;
}

int throwLong(uint8_t, EidEntry*)
{
    throw std::runtime_error(longText);
}

TEST_F(ThreadedHostsTest, ACancelWhileAFailureLineBlocksEndsOnlyTheThread)
{
    // EID 8, the mapper's fault and a property that discovery never reads
    // answer errors with the long text.
    const json error = {{"error", "org.freedesktop.DBus.Error.IOError"},
                        {"message", longText}};
    const std::string oddSubtree = std::string(endpointSubtree) + "/";
    const std::string sparePath = "/xyz/openbmc_project/mctp/spare";
    Board board = twoControllers();
    board.endpointAt(sparePath,
                     failing("org.freedesktop.DBus.Error.Failed", longText),
                     byte(3), byte(0), byte(0));
    board.mctpEndpoint(8, {{"default", error}});
    board.mapperFault(oddSubtree, error);
    sim.emplace(board.fixture);

    struct Case
    {
        std::string name;
        std::function<void()> call;
        bool closeConnection = false; // before the thread starts
    };
    const std::vector<Case> cases =
        {
            {"mpci_send_msg, the daemon answers an error",
             [] {
        std::vector<uint8_t> buffer(64);
        uint32_t len = 64;
        const uint8_t request[] = {1, 2, 3};
        mpci_send_msg(8, request, 3, buffer.data(), &len, 3);
             }},
            {"VTQ_sendPCIeCmd, the daemon answers an error",
             [] {
        std::vector<uint8_t> buffer(64);
        const uint8_t request[] = {1};
        auto cmd = commandFor(8, request, 1, buffer.data(), 64);
        VTQ_sendPCIeCmd(&cmd);
             }},
                            {"getProperty, the read fails",
                             [sparePath] {
        getProperty(mctpService, sparePath, vendorDefinedInterface, "VendorID");
                             }},
        {"getDedicatedPaths, the mapper fails",
         [oddSubtree] { getDedicatedPaths(oddSubtree, pciDeviceInterface); }},
        {"mpci_register, ctrlFound throws",
         [] { mpci_register(vendor, 0, throwLong, onReceive); }},
        // A closed connection refuses the call at once, inside the call.
        {"mpci_send_msg_async, the first attempt fails at once",
         [] {
        const uint8_t request[] = {1};
        mpci_send_msg_async(8, request, 1, 8, 3, noteDone, nullptr);
         },
         true},
        };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        asyncDone = false;
        if (c.closeConnection)
        {
            sd_bus_close(mpci::test::libraryBus());
        }
        {
            StuckStandardError stuck;
            HostThread worker(c.call);
            // The thread is inside its failure line, blocked on the pipe.
            EXPECT_TRUE(eventually([&] { return stuck.lineStarted(); }));
            worker.cancel();
            if (!worker.endsWithin(20s))
            {
                // Still stuck in the line: let it, or what ends the process,
                // be written, rather than hang.
                ADD_FAILURE() << "the cancelled thread did not end";
                stuck.drain();
            }
            EXPECT_EQ(worker.join(), PTHREAD_CANCELED);
        }
        // The process goes on, the lock is free and std::cerr as it was. A
        // send whose call never returned is dropped: nothing completes it.
        EXPECT_TRUE(std::cerr.good());
        {
            OutputCapture quiet;
            while (mpci_process() > 0)
            {}
        }
        EXPECT_FALSE(asyncDone);
        connectLibrary();
        expectUsable();
    }
}

// One exchange from a host thread; whether `buffer` holds the echo.
using ThreadSend = bool (*)(uint8_t eid, const std::vector<uint8_t>& request,
                            std::vector<uint8_t>& buffer);

bool sendMsg(uint8_t eid, const std::vector<uint8_t>& request,
             std::vector<uint8_t>& buffer)
{
    uint32_t len = static_cast<uint32_t>(buffer.size());
    const int r = mpci_send_msg(eid, request.data(),
                                static_cast<uint32_t>(request.size()),
                                buffer.data(), &len, 1);
    buffer.resize(len);
    return r == MPCI_OK && buffer == request;
}

bool sendPCIeCmd(uint8_t eid, const std::vector<uint8_t>& request,
                 std::vector<uint8_t>& buffer)
{
    auto cmd =
        commandFor(eid, request.data(), static_cast<uint16_t>(request.size()),
                   buffer.data(), static_cast<uint16_t>(buffer.size()),
                   MPCI_RESPONSE_TIMEOUT_MS);
    const int r = VTQ_sendPCIeCmd(&cmd);
    buffer.resize(cmd.respLen);
    return r == 0 && buffer == request;
}

TEST_F(ThreadedHostsTest, FourThreadsSendAtOnceAndEachGetsItsOwnResponses)
{
    sim.emplace(twoControllers().fixture);
    struct Case
    {
        std::string name;
        ThreadSend send;
        bool callsBack; // MCTP_RecvReq gets each response
    };
    const std::vector<Case> cases = {
        {"mpci_send_msg", sendMsg, true},
        {"VTQ_sendPCIeCmd", sendPCIeCmd, false},
    };
    constexpr int threads = 4;
    constexpr int sends = 200;
    static std::atomic<int> received{0};
    MCTP_RecvReq = [](uint8_t, uint8_t*, uint32_t, uint32_t, uint32_t) {
        received.fetch_add(1);
        return 0;
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        sim->clearCalls();
        received = 0;
        std::atomic<int> wrong{0};
        {
            OutputCapture capture;
            std::vector<std::unique_ptr<HostThread>> workers;
            workers.reserve(static_cast<size_t>(threads));
            for (int t = 0; t < threads; ++t)
            {
                workers.push_back(std::make_unique<HostThread>([&, t] {
                    for (int i = 0; i < sends; ++i)
                    {
                        // A request of its own: thread, index, and a tail
                        // whose length varies.
                        // (Made at its length first: g++ 12 at -O3 takes
                        // a resize of a three-byte vector for an overrun.)
                        std::vector<uint8_t> request(
                            3 + (i * 7 + t) % 300,
                            static_cast<uint8_t>(t * 31 + i));
                        request[0] = static_cast<uint8_t>(t);
                        request[1] = static_cast<uint8_t>(i);
                        request[2] = static_cast<uint8_t>(i >> 8);
                        std::vector<uint8_t> buffer(512, fill);
                        if (!c.send(static_cast<uint8_t>(8 + t % 2), request,
                                    buffer))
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
        EXPECT_EQ(received.load(), c.callsBack ? threads * sends : 0);
        EXPECT_EQ(exchangeCount(*sim), size_t{threads} * sends);
    }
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

int throwOnFound(uint8_t, EidEntry*)
{
    throw std::runtime_error("host callback failed");
}

TEST_F(ThreadedHostsTest, EachLineIsFlushedWhenTheHostBuffersStandardError)
{
    // A host that gave std::cerr a buffered file and turned unitbuf off:
    // the file must hold each line once the call that wrote it returns.
    const std::string oddSubtree = std::string(endpointSubtree) + "/";
    const std::string sparePath = "/xyz/openbmc_project/mctp/spare";
    Board board = twoControllers();
    board.device("card2", vendor, 0x10E3, 5, 0);
    board.endpointAt(sparePath, failing(), byte(3), byte(0), byte(0));
    board.mapperFault(oddSubtree,
                      {{"error", "org.freedesktop.DBus.Error.Failed"},
                       {"message", "mapper down"}});
    sim.emplace(board.fixture);
    struct Case
    {
        std::string name;
        std::function<void()> call;
        std::string lines;
    };
    const std::vector<Case> cases =
        {
            {"a failed exchange",
             [] {
        uint8_t buffer[8];
        uint32_t len = sizeof(buffer);
        const uint8_t request[] = {0x01};
        mpci_send_msg(7, request, 1, buffer, &len, 1);
             },
             "D-Bus method call failed: sd_bus_call: "
             "org.freedesktop.DBus.Error.IOError: Input/output error\n"},
            {"a failed property read",
             [sparePath] {
        getProperty(mctpService, sparePath, vendorDefinedInterface, "VendorID");
             },
             "Failed to get property from " + sparePath +
                 ": sd_bus_call: org.freedesktop.DBus.Error.Failed: read failed\n"},
                            {"a failed path query",
                             [oddSubtree] {
        getDedicatedPaths(oddSubtree, pciDeviceInterface);
                             },
                             "Error getting managed objects: sd_bus_call: "
                             "org.freedesktop.DBus.Error.Failed: mapper down\n"},
        {"an unsupported device, a failed registration",
         [] { mpci_register(vendor, 0, throwOnFound, onReceive); },
         "DeviceId[10e3] is not support.\n"
         "[mpci_register] host callback failed\n"},
        };
    TempDir dir;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto file = dir.path() / "stderr";
        std::filebuf buffered;
        ASSERT_NE(buffered.open(file, std::ios::out | std::ios::trunc),
                  nullptr);
        // Around the switch: the capture flushes std::cerr as it starts and
        // ends.
        OutputCapture standardOutput;
        std::streambuf* const original = std::cerr.rdbuf(&buffered);
        std::cerr.unsetf(std::ios::unitbuf);
        c.call();
        const std::string written = readFile(file);
        std::cerr.setf(std::ios::unitbuf);
        std::cerr.rdbuf(original);
        standardOutput.finish();
        EXPECT_EQ(written, c.lines);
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
        // A tick already due would otherwise reach the handler put back
        // (the default one ends the process): ignoring the signal discards
        // it.
        struct sigaction ignore
        {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGALRM, &ignore, nullptr);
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
    // EID 10 answers an error as late as EID 8 answers its echo: the
    // resumed wait gets the error reply.
    Board board = slowAndQuick(300);
    board.mctpEndpoint(10, {{"default",
                             {{"error", "org.freedesktop.DBus.Error.IOError"},
                              {"message", "late failure"},
                              {"delayMs", 300}}}});
    sim.emplace(board.fixture);
    const std::string lateFailure =
        "D-Bus method call failed: sd_bus_call: "
        "org.freedesktop.DBus.Error.IOError: late failure\n";
    struct Case
    {
        std::string name;
        uint8_t eid;
        int result;
        std::vector<uint8_t> response;
        std::string out;
        std::string err;
        size_t exchanges; // one per attempt, never two
    };
    const std::vector<Case> cases = {
        {"the echo", 8, MPCI_OK, {0x0a, 0x0b}, "", "", 1},
        {"an error reply, each of 3 attempts",
         10,
         MPCI_SEND_FAILED,
         {},
         repeated(failedLine, 3),
         repeated(lateFailure, 3),
         3},
    };
    // poll() is never restarted after a handler, SA_RESTART or not.
    for (const bool restart : {false, true})
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE(
                c.name + (restart ? ", SA_RESTART" : ", no SA_RESTART"));
            sim->clearCalls();
            clearCallbacks();
            Ticking ticking(restart);
            const auto s = sendTo(c.eid, {0x0a, 0x0b}, 3);
            EXPECT_EQ(s.result, c.result);
            EXPECT_EQ(s.response(), c.response);
            EXPECT_EQ(s.out, c.out);
            EXPECT_EQ(s.err, c.err);
            EXPECT_EQ(exchangeCount(*sim), c.exchanges);
        }
    }
}

TEST_F(ThreadedHostsTest, AnErrorReplyThatEndsAResumedWaitIsReleased)
{
    // Each message holds a reference to its connection. Were the error
    // reply that ended the resumed wait kept, the registration's release
    // would leave the old connection alive, and sd_bus_default would hand
    // the same one out again.
    Board board = twoControllers();
    board.mctpEndpoint(10, {{"default",
                             {{"error", "org.freedesktop.DBus.Error.IOError"},
                              {"message", "late failure"},
                              {"delayMs", 300}}}});
    sim.emplace(board.fixture);
    const std::string before = uniqueNameOf(libraryBus());
    ASSERT_FALSE(before.empty());
    {
        Ticking ticking(false);
        const auto s = sendTo(10, {0x0a}, 1);
        EXPECT_EQ(s.result, MPCI_SEND_FAILED);
        EXPECT_EQ(s.err, "D-Bus method call failed: sd_bus_call: "
                         "org.freedesktop.DBus.Error.IOError: late failure\n");
    }
    const auto r = registerConsumer();
    ASSERT_EQ(r.result, MPCI_OK) << r.err;
    EXPECT_NE(uniqueNameOf(libraryBus()), before);
    expectUsable();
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
    }
    // The request went out once: the simulator may log it only after the
    // call gave up, and no second one follows it.
    EXPECT_EQ(awaitExchanges(*sim, 1), 1u);
    // The host's loop dispatches the late reply; later sends get their own.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(exchangeCount(*sim), 1u);
    while (sd_event_run(loop, 0) > 0)
    {}
    sd_bus_detach_event(mpci::test::libraryBus());
    sd_event_unref(loop);
    expectUsable();
}

} // namespace
} // namespace mpci::test

// A cancel acts once the call it came during is over, so the hung service's
// calls end after this long.
const char* const mpci::test::busCallTimeout = "3s";
