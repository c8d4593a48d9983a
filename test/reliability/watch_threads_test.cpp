// SPDX-License-Identifier: Apache-2.0
// The controllers' watch processed on a loop thread while other threads
// send: each report comes on the loop thread, under the library's lock,
// and the sends beside it keep their answers.
#include "mpci.h"

#include "bus_call_timeout.hpp"
#include "consumer.hpp"
#include "sim_client.hpp"

#include <poll.h>
#include <stdlib.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace mpci::test
{
namespace
{

using namespace std::chrono_literals;

// Runs a host poll loop and a sending thread against a simulated board while the test thread
// removes and re-adds endpoint 9, then checks what the watch reported. recordReport fills this
// shared record from inside the library's callback. The test thread polls the atomic count while
// the loop runs, and reads the vectors under the lock once both threads are joined. Registration
// and the watch come before the threads start, and the watch ends after they have stopped.
struct Seen
{
    std::mutex lock;
    std::vector<MpciControllerChange> changes;
    std::vector<std::thread::id> threads;
    std::atomic<size_t> reports{0};
};
Seen seen;

void recordReport(void* /*context*/, const MpciControllerChange* changes,
                  uint32_t changeCount, uint8_t /*count*/, EidEntry* /*table*/)
{
    {
        // The lock covers both vectors; the entries are copied here, so nothing points into the
        // caller's array after the callback returns.
        const std::lock_guard hold(seen.lock);
        seen.changes.insert(seen.changes.end(), changes, changes + changeCount);
        seen.threads.push_back(std::this_thread::get_id());
    }
    // Raised after the vectors are filled, so a waiter that sees n finds at least n calls
    // recorded. It counts calls, not changes: one call with two changes adds 1.
    ++seen.reports;
}

// A host's poll loop on the library's descriptor, until `stop`.
void pollLoop(const std::atomic<bool>& stop)
{
    while (!stop)
    {
        // The 20 ms ceiling lets the loop notice `stop` even when nothing arrives and no deadline
        // is set.
        int wait = 20;
        uint64_t until = 0;
        if (mpci_get_timeout(&until) > 0)
        {
            timespec ts{};
            clock_gettime(CLOCK_MONOTONIC, &ts);
            const uint64_t now =
                uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
            // `until` is an absolute monotonic time in microseconds. Testing it against now first
            // keeps the unsigned subtraction from wrapping. The division rounds up: 1500 us ahead
            // gives (1500 + 999) / 1000 = 2 ms, where 1 ms would wake the loop before the
            // deadline.
            wait = until <= now ? 0
                                : static_cast<int>(std::min<uint64_t>(
                                      (until - now + 999) / 1000, 20));
        }
        pollfd p{mpci_get_fd(), static_cast<short>(mpci_get_events()), 0};
        if (p.fd >= 0 && wait > 0)
        {
            ::poll(&p, 1, wait);
        }
        // Drains all pending work before the next sleep; zero or a negative result ends the drain.
        while (mpci_process() > 0)
        {}
    }
}

// `count` is a total since the program started, not the number of new reports to wait for.
bool waitForReports(size_t count, std::chrono::milliseconds limit = 30s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (seen.reports < count)
    {
        if (std::chrono::steady_clock::now() >= end)
        {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(WatchThreadsTest, ReportsOnTheLoopThreadWhileAnotherThreadSends)
{
    Simulator sim(twoControllers().fixture);
    {
        OutputCapture quiet;
        ASSERT_EQ(mpci_register(vendor, 0, nullptr, nullptr), MPCI_OK);
        quiet.finish();
    }
    ASSERT_EQ(mpci_watch(100, recordReport, nullptr), 0);

    std::atomic<bool> stop{false};
    std::thread loop(pollLoop, std::cref(stop));
    const std::thread::id loopId = loop.get_id();
    std::atomic<unsigned> sends{0};
    std::atomic<unsigned> failures{0};
    std::thread sender([&] {
        while (!stop)
        {
            const uint8_t request[] = {0x7e, 1, 2};
            uint8_t response[8] = {};
            // Goes in as the buffer's size and comes back as the answer's, so it is set afresh for
            // each send.
            uint32_t length = sizeof(response);
            if (mpci_send_msg(8, request, sizeof(request), response, &length,
                              1) != MPCI_OK ||
                length != sizeof(request) || response[2] != 2)
            {
                ++failures;
            }
            // Failed sends count too, so a total above 0 shows only that the thread ran;
            // `failures` judges the answers.
            ++sends;
        }
    });

    SimClient control;
    const json endpoint9 = {
        {"service", mctpService},
        {"path", endpointPath(9)},
        {"interfaces",
         {{pciDeviceInterface,
           {{"Bus", byte(4)}, {"Device", byte(0)}, {"Function", byte(0)}}},
          {vendorDefinedInterface, {{"VendorID", text(hexText(vendor))}}}}}};
    constexpr size_t rounds = 3;
    bool allCame = true;
    for (size_t round = 0; round < rounds && allCame; ++round)
    {
        EXPECT_TRUE(control
                        .control(
                            "RemoveObject",
                            [](sd_bus_message* m) {
            return sd_bus_message_append(m, "so", mctpService,
                                         endpointPath(9).c_str());
                            })
                        .ok());
        // Waiting for the removal before adding the object back keeps the two apart and fixes
        // their order. Round 0 waits for totals 1 and 2, round 2 for 5 and 6.
        allCame = waitForReports(2 * round + 1);
        EXPECT_TRUE(control
                        .control(
                            "AddObject",
                            [&](sd_bus_message* m) {
            return sd_bus_message_append(m, "s", endpoint9.dump().c_str());
                            })
                        .ok());
        allCame = allCame && waitForReports(2 * round + 2);
    }
    // Both threads run until this is set, so it must come before the joins. The checks above are
    // EXPECT, not ASSERT: an early return would destroy joinable threads and terminate the
    // program.
    stop = true;
    sender.join();
    loop.join();
    mpci_unwatch();

    EXPECT_TRUE(allCame);
    EXPECT_GT(sends.load(), 0u);
    EXPECT_EQ(failures.load(), 0u);
    const std::lock_guard hold(seen.lock);
    ASSERT_EQ(seen.changes.size(), 2 * rounds);
    // Three rounds give six changes: indexes 0, 2 and 4 are removals, 1, 3 and 5 arrivals.
    for (size_t i = 0; i < seen.changes.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen.changes[i].change,
                  i % 2 == 0 ? MPCI_CONTROLLER_REMOVED : MPCI_CONTROLLER_ADDED);
        EXPECT_EQ(seen.changes[i].eid, 9);
        EXPECT_EQ(seen.changes[i].bus, 4);
        EXPECT_EQ(seen.changes[i].deviceId, rxc540);
    }
    for (const auto& id : seen.threads)
    {
        EXPECT_EQ(id, loopId);
    }
}

} // namespace
} // namespace mpci::test

// The sends beside the watch fail fast when the daemon is slow, as the
// threaded hosts' do.
const char* const mpci::test::busCallTimeout = "5s";
