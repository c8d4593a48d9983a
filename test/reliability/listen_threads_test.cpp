// SPDX-License-Identifier: Apache-2.0
// The controllers' own messages delivered on a loop thread, whose callback
// answers each request, while other threads send and answer: every message
// comes on the loop thread, in order, and every send and answer beside it
// keeps its result.
#include "mpci.h"

#include "bus_call_timeout.hpp"
#include "consumer.hpp"
#include "sim_client.hpp"

#include <poll.h>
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

// A simulated daemon plays a burst of numbered messages from EID 9 while four threads use the
// library at once. The loop thread polls and runs the callback, which notes number and thread in
// `heard` and answers; one thread sends to EID 8, another answers to it, and main starts the burst
// and waits. Listening begins before the burst, so no number can be missed, and the helper threads
// are joined before listening ends and the record is checked.
constexpr int messages = 2000;

struct Heard
{
    // Guards the two vectors, which grow together so that one index names the same message in
    // both. The counters are atomic, so main can watch them without the lock.
    std::mutex lock;
    std::vector<int> sequence;
    std::vector<std::thread::id> threads;
    std::atomic<int> count{0};
    std::atomic<int> failedAnswers{0};
};
Heard heard;

void onMessage(void* /*context*/, const MpciMessage* message)
{
    {
        const std::lock_guard hold(heard.lock);
        // The number travels high byte first: 0x07 and 0xcf give 7 << 8 | 0xcf = 1999.
        heard.sequence.push_back(message->data[3] << 8 | message->data[4]);
        heard.threads.push_back(std::this_thread::get_id());
    }
    const uint8_t answer[] = {0x7e, 0x10, 0x00, 0x80};
    // Answered from inside the callback, with `lock` already released, so the library is never
    // called while the record is held.
    if (mpci_respond(message->eid, message->tag, answer, sizeof(answer)) !=
        MPCI_OK)
    {
        ++heard.failedAnswers;
    }
    // Raised last: once main sees the full count, each failed answer has been counted too.
    ++heard.count;
}

// A host's poll loop on the library's descriptor, until `stop`.
void pollLoop(const std::atomic<bool>& stop)
{
    while (!stop)
    {
        // Descriptor and events are asked for anew each turn. The wait ends after 20 ms at the
        // latest, so `stop` is noticed even when nothing arrives.
        pollfd p{mpci_get_fd(), static_cast<short>(mpci_get_events()), 0};
        if (p.fd >= 0)
        {
            ::poll(&p, 1, 20);
        }
        // One wake-up can stand for several messages, so it goes on until nothing is left or a
        // call fails.
        while (mpci_process() > 0)
        {}
    }
}

std::string twoDigits(int value)
{
    // Only the low eight bits count: 1999 >> 8 gives "07" and 1999 itself gives "cf".
    const char* digits = "0123456789abcdef";
    return {digits[(value >> 4) & 0xf], digits[value & 0xf]};
}

TEST(ListenThreadsTest, DeliversOnTheLoopThreadWhileOthersSendAndAnswer)
{
    Board board = twoControllers();
    board.mctpEndpoint(8, {{"default", {{"echo", true}}},
                           {"answer", {{"status", 0}}}});
    board.mctpEndpoint(9, {{"default", {{"echo", true}}},
                           {"answer", {{"status", 0}}}});
    json events = json::array();
    for (int i = 0; i < messages; ++i)
    {
        // Ten a millisecond, requests of EID 9.
        events.push_back(
            {{"atMs", i / 10},
             {"endpointMessage",
              {{"eid", 9},
               {"tag", i % 8},
               {"payload", "7e1000" + twoDigits(i >> 8) + twoDigits(i)}}}});
    }
    // This only stores the events; they play once StartTimeline names "burst".
    board.fixture["timelines"]["burst"] = {{"events", events}};
    Simulator sim(board.fixture, {.callLog = false});
    {
        OutputCapture quiet;
        ASSERT_EQ(mpci_register(vendor, 0, nullptr, nullptr), MPCI_OK);
        quiet.finish();
    }
    ASSERT_EQ(mpci_listen(onMessage, nullptr), 0);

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
            // The length goes in as the capacity and comes back as the response's size, so it is
            // set again for each send. The echo must return all three bytes.
            uint32_t length = sizeof(response);
            if (mpci_send_msg(8, request, sizeof(request), response, &length,
                              1) != MPCI_OK ||
                length != sizeof(request) || response[2] != 2)
            {
                ++failures;
            }
            ++sends;
        }
    });
    std::thread answerer([&] {
        const uint8_t answer[] = {0x7e, 0x10, 0x00, 0x81};
        while (!stop)
        {
            if (mpci_respond(8, 1, answer, sizeof(answer)) != MPCI_OK)
            {
                ++failures;
            }
            ++sends;
        }
    });

    SimClient control;
    EXPECT_TRUE(control
                    .control(
                        "StartTimeline",
                        [](sd_bus_message* m) {
        return sd_bus_message_append(m, "s", "burst");
                        })
                    .ok());
    // The deadline turns a lost message into a failed check instead of a test that hangs.
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (heard.count < messages && std::chrono::steady_clock::now() < end)
    {
        std::this_thread::sleep_for(5ms);
    }
    stop = true;
    sender.join();
    answerer.join();
    loop.join();
    mpci_unlisten();

    // Without a single send or answer beside the burst, the zero failures below would prove
    // nothing.
    EXPECT_GT(sends.load(), 0u);
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_EQ(heard.failedAnswers.load(), 0);
    const std::lock_guard hold(heard.lock);
    ASSERT_EQ(heard.sequence.size(), size_t{messages});
    for (int i = 0; i < messages; ++i)
    {
        ASSERT_EQ(heard.sequence[i], i);
        ASSERT_EQ(heard.threads[i], loopId);
    }
}

} // namespace
} // namespace mpci::test

// The sends beside the listening fail fast when the daemon is slow, as the
// threaded hosts' do.
const char* const mpci::test::busCallTimeout = "5s";
