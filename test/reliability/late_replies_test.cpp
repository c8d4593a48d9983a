// SPDX-License-Identifier: Apache-2.0
// Replies that come after their call gave up are taken out of the
// connection's read queue, and a host that shares the connection still gets
// every signal it subscribed to, outside library calls.
#include "mpci.h"

#include "board.hpp"
#include "bus_environment.hpp"
#include "consumer.hpp"
#include "library.hpp"
#include "simulator.hpp"

#include <stdlib.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mpci::test
{
namespace
{

using namespace std::chrono_literals;

// The library connection's call timeout while the late sends go out. Only
// that connection gets it, and only then: the registration, the bus's own
// calls (Hello, AddMatch) and the quick sends keep sd-bus's default, so a
// slow machine (valgrind on two cores) cannot make them time out too.
constexpr uint64_t callTimeoutUs = 20000;
constexpr int lateSends = 50;

void shortCallTimeout(bool on)
{
    // 0 brings back sd-bus's default.
    sd_bus_set_method_call_timeout(mpci::test::libraryBus(),
                                   on ? callTimeoutUs : 0);
}

// EID 8 answers 60000 bytes after 100 ms, always too late; EID 9 echoes.
Board lateAndQuick()
{
    Board board = twoControllers();
    board.mctpEndpoint(
        8, {{"default", {{"respondLength", 60000}, {"delayMs", 100}}}});
    return board;
}

uint64_t queuedOnLibraryConnection()
{
    uint64_t queued = 0;
    sd_bus_get_n_queued_read(mpci::test::libraryBus(), &queued);
    return queued;
}

// What a host that shares the thread's default connection saw of the
// signals it subscribed to.
struct Subscriber
{
    std::vector<uint32_t> ticks; // each signal's number, in order
    bool insideLibrary = false;  // set around the library calls
    int ticksInsideLibrary = 0;
};

int onTick(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    auto& s = *static_cast<Subscriber*>(userdata);
    uint32_t n = 0;
    sd_bus_message_read(m, "u", &n);
    s.ticks.push_back(n);
    s.ticksInsideLibrary += s.insideLibrary ? 1 : 0;
    return 0;
}

// Another peer on the bus that emits the signals.
class Emitter
{
  public:
    Emitter()
    {
        sd_bus_open_system(&conn);
    }
    ~Emitter()
    {
        sd_bus_flush_close_unref(conn);
    }
    Emitter(const Emitter&) = delete;
    Emitter& operator=(const Emitter&) = delete;

    void tick(uint32_t n)
    {
        sd_bus_emit_signal(conn, "/test/host", "test.Host", "Tick", "u", n);
        sd_bus_flush(conn);
    }

  private:
    sd_bus* conn = nullptr;
};

// Late sends with a signal before each, and one quick send at the end,
// after which every late reply has reached the connection.
void sendLateWithSignals(Emitter& emitter, Subscriber& host, int sends)
{
    shortCallTimeout(true);
    for (int i = 0; i < sends; ++i)
    {
        emitter.tick(static_cast<uint32_t>(i));
        host.insideLibrary = true;
        const auto s = sendTo(8, {0x01}, 1, 65535);
        host.insideLibrary = false;
        EXPECT_EQ(s.result, MPCI_SEND_FAILED);
    }
    shortCallTimeout(false);
    // Each late reply comes 100 ms after its request; the margin is for a
    // loaded machine.
    std::this_thread::sleep_for(1s);
    host.insideLibrary = true;
    const auto s = sendTo(9, {0x33}, 1);
    host.insideLibrary = false;
    EXPECT_EQ(s.result, MPCI_OK);
    EXPECT_EQ(s.err, "");
}

std::vector<uint32_t> upTo(int n)
{
    std::vector<uint32_t> v;
    v.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
    {
        v.push_back(static_cast<uint32_t>(i));
    }
    return v;
}

class LateRepliesTest : public ConsumerTest
{
  protected:
    void SetUp() override
    {
        ConsumerTest::SetUp();
        sim.emplace(lateAndQuick().fixture);
    }
};

TEST_F(LateRepliesTest, RepliesNobodyWaitsForLeaveTheQueue)
{
    Emitter emitter;
    Subscriber host;
    // What the bus sent the fresh connection (NameAcquired), read by a
    // first call, waits for the host: nobody dispatches the connection.
    EXPECT_EQ(sendTo(9, {0x01}, 1).result, MPCI_OK);
    const uint64_t before = queuedOnLibraryConnection();
    sendLateWithSignals(emitter, host, lateSends);
    // Without the library taking them out, every late reply would still be
    // queued (nobody subscribed to the signals, so none came).
    EXPECT_EQ(queuedOnLibraryConnection(), before);
    EXPECT_EQ(exchangeCount(*sim), size_t{lateSends + 2});
}

TEST_F(LateRepliesTest, AHostMatchOnTheSameConnectionGetsEverySignal)
{
    Emitter emitter;
    Subscriber host;
    sd_bus_slot* match = nullptr;
    ASSERT_GE(sd_bus_match_signal(mpci::test::libraryBus(), &match, nullptr,
                                  "/test/host", "test.Host", "Tick", onTick,
                                  &host),
              0);
    const uint64_t before = queuedOnLibraryConnection();
    sendLateWithSignals(emitter, host, lateSends);
    // The signals wait for the host; the late replies are gone.
    EXPECT_EQ(queuedOnLibraryConnection(), before + lateSends);
    EXPECT_TRUE(host.ticks.empty());

    while (sd_bus_process(mpci::test::libraryBus(), nullptr) > 0)
    {}
    EXPECT_EQ(host.ticks, upTo(lateSends));
    EXPECT_EQ(host.ticksInsideLibrary, 0);
    sd_bus_slot_unref(match);
}

TEST_F(LateRepliesTest, AHostEventLoopOnTheConnectionGetsEverySignal)
{
    Emitter emitter;
    Subscriber host;
    sd_event* loop = nullptr;
    ASSERT_GE(sd_event_new(&loop), 0);
    ASSERT_GE(sd_bus_attach_event(mpci::test::libraryBus(), loop, 0), 0);
    sd_bus_slot* match = nullptr;
    ASSERT_GE(sd_bus_match_signal(mpci::test::libraryBus(), &match, nullptr,
                                  "/test/host", "test.Host", "Tick", onTick,
                                  &host),
              0);
    sendLateWithSignals(emitter, host, lateSends);
    EXPECT_TRUE(host.ticks.empty());

    // The host's loop dispatches the connection: the signals reach the
    // host, and the late replies go as sd-bus drops any reply nobody
    // waits for.
    while (sd_event_run(loop, 0) > 0)
    {}
    EXPECT_EQ(host.ticks, upTo(lateSends));
    EXPECT_EQ(host.ticksInsideLibrary, 0);
    EXPECT_EQ(queuedOnLibraryConnection(), 0u);
    sd_bus_slot_unref(match);
    sd_bus_detach_event(mpci::test::libraryBus());
    sd_event_unref(loop);
}

// The host's own asynchronous call on the shared connection, as the
// library's blocking calls must leave it.
struct HostCall
{
    bool insideLibrary = false; // set around the library calls
    int replies = 0;
    int repliesInsideLibrary = 0;
};

int onHostReply(sd_bus_message*, void* userdata, sd_bus_error*)
{
    auto& call = *static_cast<HostCall*>(userdata);
    ++call.replies;
    call.repliesInsideLibrary += call.insideLibrary ? 1 : 0;
    return 0;
}

TEST_F(LateRepliesTest, AHostsAsyncCallIsAnsweredOnlyByItsEventLoop)
{
    sd_event* loop = nullptr;
    ASSERT_GE(sd_event_new(&loop), 0);
    ASSERT_GE(sd_bus_attach_event(mpci::test::libraryBus(), loop, 0), 0);
    // A send that gives up: the library now has a late reply to look for.
    shortCallTimeout(true);
    EXPECT_EQ(sendTo(8, {0x01}, 1, 65535).result, MPCI_SEND_FAILED);
    shortCallTimeout(false);

    // The bus answers the host's call before the next send's own reply, so
    // that send reads it into the queue.
    HostCall host;
    sd_bus_message* call = nullptr;
    ASSERT_GE(sd_bus_message_new_method_call(
                  mpci::test::libraryBus(), &call, "org.freedesktop.DBus",
                  "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId"),
              0);
    ASSERT_GE(sd_bus_call_async(mpci::test::libraryBus(), nullptr, call,
                                onHostReply, &host, 10000000),
              0);
    sd_bus_message_unref(call);
    host.insideLibrary = true;
    const auto s = sendTo(9, {0x33}, 1);
    host.insideLibrary = false;
    EXPECT_EQ(s.result, MPCI_OK);

    // Only the host's loop runs the host's callback.
    EXPECT_EQ(host.repliesInsideLibrary, 0);
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (host.replies == 0 && std::chrono::steady_clock::now() < end)
    {
        sd_event_run(loop, 100000);
    }
    EXPECT_EQ(host.replies, 1);
    EXPECT_EQ(host.repliesInsideLibrary, 0);
    sd_bus_detach_event(mpci::test::libraryBus());
    sd_event_unref(loop);
}

// An asynchronous send in flight, answered while a blocking send waits and
// then gives up: taking the late reply out must not dispatch the
// asynchronous reply, whose completion would run inside the blocking call.
struct Completion
{
    bool insideLibrary = false; // set around the blocking calls
    int calls = 0;
    int callsInsideLibrary = 0;
    int status = -1;
    std::vector<uint8_t> response;
};

void onDone(void* context, uint8_t /*eid*/, int status, uint8_t* data,
            uint32_t length)
{
    auto& c = *static_cast<Completion*>(context);
    ++c.calls;
    c.callsInsideLibrary += c.insideLibrary ? 1 : 0;
    c.status = status;
    c.response.assign(data, data + length);
}

TEST_F(LateRepliesTest, AnAsynchronousSendCompletesOnlyWhenTheHostProcesses)
{
    Completion done;
    const std::vector<uint8_t> request{0x7e, 0x42};
    shortCallTimeout(true);
    ASSERT_EQ(mpci_send_msg_async(9, request.data(), 2, 64, 1, onDone, &done),
              MPCI_OK);
    // The blocking sends read the asynchronous reply while they wait.
    for (int i = 0; i < 3; ++i)
    {
        done.insideLibrary = true;
        const auto s = sendTo(8, {0x01}, 1, 65535);
        done.insideLibrary = false;
        EXPECT_EQ(s.result, MPCI_SEND_FAILED);
    }
    EXPECT_EQ(done.calls, 0);

    // The host processes the connection: the completion runs now. The
    // blocking sends took longer than the asynchronous call's own sd-bus
    // timeout (20 ms here), and sd-bus reports a passed timeout before the
    // reply behind it, so the send fails.
    OutputCapture capture;
    while (mpci_process() > 0)
    {}
    const auto [out, err] = capture.finish();
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.callsInsideLibrary, 0);
    EXPECT_EQ(done.status, MPCI_SEND_FAILED);
    EXPECT_EQ(out, "Failed VTQ_sendPCIeCmd\n");
    EXPECT_EQ(err,
              "D-Bus method call failed: sd_bus_call: "
              "org.freedesktop.DBus.Error.Timeout: Connection timed out\n");
}

} // namespace
} // namespace mpci::test
