// SPDX-License-Identifier: Apache-2.0
// Threads that call into the library back to back beside a thread that
// calls now and then: the library's lock goes first come, first served, so
// the occasional caller, a poll loop among them, waits only for the calls
// that came before it.
#include "mpci.h"

#include "async_completions.hpp"
#include "consumer.hpp"
#include "host_thread.hpp"
#include "sim_client.hpp"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mpci::test
{
namespace
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int senders = 8;
constexpr auto busySpan = 3s;

// One call into the library as its caller timed it.
struct Call
{
    Clock::time_point start;
    Clock::time_point end;
    bool send;
};

// The longest time a send held the library. The calls run one at a time,
// in the order they end, so a call's own time starts when it came or when
// the call before it ended, whichever is later; a call left out of `calls`
// only lengthens the one after it.
Clock::duration longestSend(std::vector<Call> calls)
{
    std::ranges::sort(calls, {}, &Call::end);
    Clock::duration longest{};
    Clock::time_point previousEnd{};
    for (const auto& call : calls)
    {
        if (call.send)
        {
            longest =
                std::max(longest, call.end - std::max(call.start, previousEnd));
        }
        previousEnd = call.end;
    }
    return longest;
}

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

int us(Clock::duration d)
{
    return static_cast<int>(d / std::chrono::microseconds(1));
}

// A waiting thread waits for the calls queued before it, one of each other
// thread at most: its longest call, among `mine`, stays well below 20 of
// the longest send among `sends` and below 200 ms. With a lock that lets
// the thread that just let go take it again, it waited seconds.
void expectFairWaits(const std::vector<Call>& mine, std::vector<Call> sends,
                     const std::string& who)
{
    ASSERT_FALSE(mine.empty());
    Clock::duration wait{};
    for (const auto& call : mine)
    {
        wait = std::max(wait, call.end - call.start);
    }
    sends.insert(sends.end(), mine.begin(), mine.end());
    const auto send = longestSend(std::move(sends));
    ::testing::Test::RecordProperty(who + "_longest_wait_us", us(wait));
    ::testing::Test::RecordProperty(who + "_longest_send_us", us(send));
    ::testing::Test::RecordProperty(who + "_calls",
                                    static_cast<int>(mine.size()));
    EXPECT_LT(wait, 20 * send)
        << who << ": longest wait " << ms(wait) << " ms, longest send "
        << ms(send) << " ms, " << mine.size() << " calls";
    EXPECT_LT(wait, 200ms) << who << ": longest wait " << ms(wait)
                           << " ms, longest send " << ms(send) << " ms";
}

// Threads that send to EID 8 back to back, each with requests of its own,
// until stopped; each keeps the times of its calls.
class BusySenders
{
  public:
    BusySenders()
    {
        for (int t = 0; t < senders; ++t)
        {
            threads.push_back(
                std::make_unique<HostThread>([this, t] { sendAll(t); }));
        }
    }
    ~BusySenders()
    {
        stop();
    }
    BusySenders(const BusySenders&) = delete;
    BusySenders& operator=(const BusySenders&) = delete;

    void stop()
    {
        stopping = true;
        threads.clear();
    }

    /** Once stopped: every thread's calls. */
    std::vector<Call> calls() const
    {
        std::vector<Call> all;
        for (const auto& own : timed)
        {
            all.insert(all.end(), own.begin(), own.end());
        }
        return all;
    }

    std::atomic<int> wrong{0};

  private:
    void sendAll(int t)
    {
        for (uint16_t n = 0; !stopping; ++n)
        {
            const uint8_t request[] = {0x5e, static_cast<uint8_t>(t),
                                       static_cast<uint8_t>(n),
                                       static_cast<uint8_t>(n >> 8)};
            uint8_t response[16] = {};
            uint32_t length = sizeof(response);
            const auto start = Clock::now();
            const int r = mpci_send_msg(8, request, sizeof(request), response,
                                        &length, 1);
            timed[t].push_back({start, Clock::now(), true});
            if (r != MPCI_OK || length != sizeof(request) ||
                !std::equal(request, request + sizeof(request), response))
            {
                ++wrong;
            }
        }
    }

    std::atomic<bool> stopping{false};
    std::vector<Call> timed[senders];
    std::vector<std::unique_ptr<HostThread>> threads;
};

class LockFairnessTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        MCTP_RecvReq = nullptr;
        connectLibrary();
        sim.emplace(twoControllers().fixture);
    }
    void TearDown() override
    {
        sim.reset();
    }

    std::optional<Simulator> sim;
};

TEST_F(LockFairnessTest, AThreadThatWaitsGetsTheLockAfterTheCallsAheadOfIt)
{
    // Eight threads send back to back while main asks for the timeout every
    // millisecond.
    std::vector<Call> mine;
    int failed = 0;
    BusySenders busy;
    const auto end = Clock::now() + busySpan;
    for (auto next = Clock::now(); next < end; next += 1ms)
    {
        std::this_thread::sleep_until(next);
        uint64_t until = 0;
        const auto start = Clock::now();
        failed += mpci_get_timeout(&until) < 0 ? 1 : 0;
        mine.push_back({start, Clock::now(), false});
        next = std::max(next, mine.back().end);
    }
    busy.stop();

    EXPECT_EQ(failed, 0);
    EXPECT_EQ(busy.wrong.load(), 0);
    const auto sends = busy.calls();
    ASSERT_GT(sends.size(), size_t{senders});
    RecordProperty("sends", static_cast<int>(sends.size()));
    expectFairWaits(mine, sends, "main");
}

// What the loop thread's callbacks saw, read by main once the loop ended or
// under the lock.
struct LoopRecord
{
    std::mutex lock;
    std::vector<Clock::time_point> completions;
    int wrong = 0;
    std::vector<Clock::time_point> reports;
    std::vector<MpciControllerChange> changes;
};

LoopRecord* loopRecord = nullptr;

std::vector<uint8_t> loopRequest(uintptr_t n)
{
    return {0x10, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
}

void onLoopSendDone(void* context, uint8_t /*eid*/, int status, uint8_t* data,
                    uint32_t length)
{
    const auto n = reinterpret_cast<uintptr_t>(context);
    const auto expected = loopRequest(n);
    {
        const std::lock_guard hold(loopRecord->lock);
        loopRecord->completions.push_back(Clock::now());
        if (status != MPCI_OK || data == nullptr ||
            !std::equal(expected.begin(), expected.end(), data, data + length))
        {
            ++loopRecord->wrong;
        }
    }
    // The next one, from inside the callback.
    const auto next = loopRequest(n + 1);
    if (mpci_send_msg_async(8, next.data(), static_cast<uint32_t>(next.size()),
                            16, 1, onLoopSendDone,
                            // A tag the callback gets back, never
                            // dereferenced.
                            // NOLINTNEXTLINE(performance-no-int-to-ptr)
                            reinterpret_cast<void*>(n + 1)) != 0)
    {
        const std::lock_guard hold(loopRecord->lock);
        ++loopRecord->wrong;
    }
}

// A host's poll loop, as pollUntil's, timing each of its calls into the
// library, until `stop`.
void timedPollLoop(const std::atomic<bool>& stop, std::vector<Call>& calls)
{
    auto timed = [&calls](auto&& call) {
        const auto start = Clock::now();
        const auto r = call();
        calls.push_back({start, Clock::now(), false});
        return r;
    };
    while (!stop)
    {
        int wait = 20;
        uint64_t until = 0;
        if (timed([&until] { return mpci_get_timeout(&until); }) > 0)
        {
            timespec ts{};
            clock_gettime(CLOCK_MONOTONIC, &ts);
            const uint64_t now =
                uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
            wait = until <= now ? 0
                                : static_cast<int>(std::min<uint64_t>(
                                      (until - now + 999) / 1000, 20));
        }
        pollfd p{timed(mpci_get_fd), static_cast<short>(timed(mpci_get_events)),
                 0};
        if (p.fd >= 0 && wait > 0)
        {
            ::poll(&p, 1, wait);
        }
        while (timed(mpci_process) > 0)
        {}
    }
}

void onLoopReport(void* /*context*/, const MpciControllerChange* changes,
                  uint32_t changeCount, uint8_t /*count*/, EidEntry* /*table*/)
{
    const std::lock_guard hold(loopRecord->lock);
    loopRecord->reports.push_back(Clock::now());
    loopRecord->changes.insert(loopRecord->changes.end(), changes,
                               changes + changeCount);
}

TEST_F(LockFairnessTest, ALoopThreadBesideBusySendersKeepsDelivering)
{
    // A poll loop on its own thread keeps one asynchronous send in flight
    // (each completion starts the next) and runs the controllers' watch,
    // while eight threads send back to back and main takes EID 9's
    // endpoint away and brings it back.
    LoopRecord record;
    loopRecord = &record;
    {
        OutputCapture quiet;
        ASSERT_EQ(mpci_register(vendor, 0, nullptr, nullptr), MPCI_OK);
        quiet.finish();
    }
    constexpr uint32_t settleMs = 20;
    ASSERT_EQ(mpci_watch(settleMs, onLoopReport, nullptr), 0);

    std::atomic<bool> stopLoop{false};
    std::atomic<bool> loopStarted{false};
    std::vector<Call> loopCalls;
    std::optional<HostThread> loop;
    loop.emplace([&] {
        const auto first = loopRequest(0);
        loopStarted = mpci_send_msg_async(8, first.data(),
                                          static_cast<uint32_t>(first.size()),
                                          16, 1, onLoopSendDone, nullptr) == 0;
        timedPollLoop(stopLoop, loopCalls);
    });
    std::optional<BusySenders> busy;
    busy.emplace();
    const auto start = Clock::now();

    SimClient control;
    const json endpoint9 = {
        {"service", mctpService},
        {"path", endpointPath(9)},
        {"interfaces",
         {{pciDeviceInterface,
           {{"Bus", byte(4)}, {"Device", byte(0)}, {"Function", byte(0)}}},
          {vendorDefinedInterface, {{"VendorID", text(hexText(vendor))}}}}}};
    std::vector<Clock::time_point> changed;
    auto reportsSeen = [&] {
        const std::lock_guard hold(record.lock);
        return record.reports.size();
    };
    // Each change waits for its report, as long as it takes: how long it
    // took is checked below, once the senders stopped.
    auto untilReports = [&](size_t count) {
        const auto limit = Clock::now() + 60s;
        while (reportsSeen() < count && Clock::now() < limit)
        {
            std::this_thread::sleep_for(1ms);
        }
    };
    std::this_thread::sleep_until(start + busySpan / 3);
    changed.push_back(Clock::now());
    EXPECT_TRUE(control
                    .control(
                        "RemoveObject",
                        [](sd_bus_message* m) {
        return sd_bus_message_append(m, "so", mctpService,
                                     endpointPath(9).c_str());
                        })
                    .ok());
    untilReports(1);
    changed.push_back(Clock::now());
    EXPECT_TRUE(control
                    .control(
                        "AddObject",
                        [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "s", endpoint9.dump().c_str());
                        })
                    .ok());
    untilReports(2);
    std::this_thread::sleep_until(start + busySpan);
    const auto busyEnd = Clock::now();
    busy->stop();
    stopLoop = true;
    loop.reset();
    mpci_unwatch();
    const auto sends = busy->calls();
    EXPECT_EQ(busy->wrong.load(), 0);
    busy.reset();
    {
        // The last send in flight completes on this thread.
        OutputCapture quiet;
        pollFor(200ms);
        quiet.finish();
    }
    loopRecord = nullptr;

    ASSERT_TRUE(loopStarted);
    EXPECT_EQ(record.wrong, 0);
    expectFairWaits(loopCalls, sends, "loop");
    // The completions keep coming all along: each takes a turn or two of
    // the loop.
    std::vector<Clock::time_point> marks{start};
    std::ranges::copy_if(record.completions, std::back_inserter(marks),
                         [&](auto t) { return t < busyEnd; });
    marks.push_back(busyEnd);
    Clock::duration longestGap{};
    for (size_t i = 1; i < marks.size(); ++i)
    {
        longestGap = std::max(longestGap, marks[i] - marks[i - 1]);
    }
    RecordProperty("completions", static_cast<int>(marks.size() - 2));
    RecordProperty("longest_gap_us", us(longestGap));
    EXPECT_LT(longestGap, 200ms)
        << "longest time without a completion " << ms(longestGap) << " ms, "
        << marks.size() - 2 << " completions";
    // Both reports came while the senders kept on.
    ASSERT_EQ(record.reports.size(), 2u);
    for (size_t i = 0; i < 2; ++i)
    {
        EXPECT_LT(record.reports[i], busyEnd) << i;
        RecordProperty("report_us_" + std::to_string(i),
                       us(record.reports[i] - changed[i]));
    }
    ASSERT_EQ(record.changes.size(), 2u);
    EXPECT_EQ(record.changes[0].change, MPCI_CONTROLLER_REMOVED);
    EXPECT_EQ(record.changes[1].change, MPCI_CONTROLLER_ADDED);
    EXPECT_EQ(record.changes[0].eid, 9);
    EXPECT_EQ(record.changes[1].eid, 9);
}

} // namespace
} // namespace mpci::test
