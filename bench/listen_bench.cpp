// SPDX-License-Identifier: Apache-2.0
// The controllers' own messages on a private bus, mpci-sim's daemon
// sending them, each figure the library's beside raw sd-bus on the same
// connection and bus, in the same run:
//
//   listen/delivery  a flood of messages already on their way (the
//                    simulator has sent them all), drained by mpci_listen's
//                    callback through mpci_process, then by a raw sd-bus
//                    match with the same rule through sd_bus_process:
//                    messages a second each, and their ratio.
//   listen/latency   from the control call that makes the daemon signal
//                    one message to its callback, the library's and a raw
//                    match's.
//   listen/respond   mpci_respond against a raw sd_bus_call of the same
//                    SendMctpMessagePayload: microseconds each, and their
//                    ratio.
//   listen/soak      resident memory while the library delivers
//                    --soak-messages messages (default 10^6): its growth.
//
//   listen_bench [--bus=dbus-daemon|dbus-broker] [--soak-messages=N]
//                [benchmark options]
//
// Exits 1 when a message is lost, wrong or unanswered, 77 when the chosen
// bus program is not installed.
#include "mpci.h"

#include "bench_main.hpp"
#include "board.hpp"
#include "private_bus.hpp"
#include "simulator.hpp"

#include <benchmark/benchmark.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mpci::bench
{

namespace
{

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t vendor = 0x1000;
// One flood: what the bus holds for a connection that is not read meanwhile
// on both bus programs, and long enough to time.
constexpr int floodMessages = 20000;
constexpr const char* messageRule =
    "type='signal',sender='xyz.openbmc_project.MCTP_PCIe',path='/xyz/"
    "openbmc_project/mctp',interface='xyz.openbmc_project.MCTP.Base',member="
    "'MessageReceivedSignal'";

bool anyFailure = false;
long soakMessages = 1000000;

void fail(benchmark::State& state, const std::string& why)
{
    anyFailure = true;
    state.SkipWithError(why.c_str());
}

// Two controllers; the daemon queues every answer; the flood: the
// controller at EID 8 sends as fast as the simulator can.
json listenBoard()
{
    test::Board board;
    board.endpoint(8, vendor, 3, 0, 0)
        .device("pcie_card1", vendor, 0x10e2, 3, 0)
        .endpoint(9, vendor, 4, 0, 0)
        .device("pcie_card2", vendor, 0x00e6, 4, 0)
        .mctpEndpoint(8, {{"answer", {{"status", 0}}}});
    json flood = json::array();
    for (int i = 0; i < floodMessages; ++i)
    {
        flood.push_back({{"atMs", 0},
                         {"endpointMessage",
                          {{"eid", 8},
                           {"tag", i % 8},
                           {"payload", "7e1000000102030405060708"}}}});
    }
    board.fixture["timelines"]["flood"] = {{"start", "call"},
                                           {"events", std::move(flood)}};
    return board.fixture;
}

class Rig
{
  public:
    explicit Rig(test::BusKind kind)
    {
        bus = startSystemBus(kind);
        test::SimOptions options;
        options.busAddress = bus->address();
        options.callLog = false;
        sim = std::make_unique<test::Simulator>(listenBoard(), options);
        if (mpci_register(vendor, 0, nullptr, nullptr) != MPCI_OK)
        {
            throw std::runtime_error("mpci_register found no controller");
        }
        int r = sd_bus_open_system(&control);
        if (r >= 0)
        {
            r = sd_bus_match_signal(control, nullptr, "org.mpci.Sim",
                                    "/org/mpci/Sim", "org.mpci.Sim.Control",
                                    "TimelineFinished", &Rig::onFinished, this);
        }
        if (r < 0)
        {
            throw std::runtime_error(
                std::string("control connection: ") + std::strerror(-r));
        }
        conn = sd_bus_message_get_bus(
            ::bus
                ->new_method_call("org.freedesktop.DBus",
                                  "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus.Peer", "Ping")
                .get());
    }

    ~Rig()
    {
        mpci_unlisten();
        sd_bus_flush_close_unref(control);
        ::bus.reset();
    }

    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // Starts the flood and returns once the simulator sent all of it,
    // without reading the library's connection meanwhile.
    bool flood()
    {
        finished = false;
        sd_bus_error error{};
        int r = sd_bus_call_method(control, "org.mpci.Sim", "/org/mpci/Sim",
                                   "org.mpci.Sim.Control", "StartTimeline",
                                   &error, nullptr, "s", "flood");
        sd_bus_error_free(&error);
        const auto end = Clock::now() + std::chrono::seconds(60);
        while (r >= 0 && !finished && Clock::now() < end)
        {
            r = sd_bus_process(control, nullptr);
            if (r == 0)
            {
                r = sd_bus_wait(control, 100000);
            }
        }
        return finished;
    }

    // EID 8 sends one request; false when the simulator refused.
    bool speak(std::uint8_t tag)
    {
        sd_bus_error error{};
        const int r = sd_bus_call_method(
            control, "org.mpci.Sim", "/org/mpci/Sim", "org.mpci.Sim.Control",
            "EndpointMessage", &error, nullptr, "yybayb", 8, tag, 1, 4, 0x7e,
            0x10, 0x00, 0x01, 0);
        sd_bus_error_free(&error);
        return r >= 0;
    }

    // The library's sd-bus connection, for the raw figures beside it.
    sd_bus* conn = nullptr;

  private:
    static int onFinished(sd_bus_message* /*m*/, void* userdata,
                          sd_bus_error* /*error*/)
    {
        static_cast<Rig*>(userdata)->finished = true;
        return 0;
    }

    std::unique_ptr<test::PrivateBus> bus;
    std::unique_ptr<test::Simulator> sim;
    sd_bus* control = nullptr;
    bool finished = false;
};

Rig* rig = nullptr;

struct Heard
{
    std::uint64_t count = 0;
    std::uint64_t wrong = 0;
    Clock::time_point last;
};

void onMessage(void* context, const MpciMessage* message)
{
    auto& heard = *static_cast<Heard*>(context);
    heard.last = Clock::now();
    ++heard.count;
    if (message->eid != 8 || message->len < 3 || message->data[0] != 0x7e)
    {
        ++heard.wrong;
    }
}

// What a raw consumer does with each signal: read its arguments.
int onRaw(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/)
{
    auto& heard = *static_cast<Heard*>(userdata);
    heard.last = Clock::now();
    std::uint8_t type = 0;
    std::uint8_t eid = 0;
    std::uint8_t tag = 0;
    int owner = 0;
    const void* data = nullptr;
    size_t size = 0;
    if (sd_bus_message_read(m, "yyyb", &type, &eid, &tag, &owner) < 0 ||
        sd_bus_message_read_array(m, 'y', &data, &size) < 0 || eid != 8)
    {
        ++heard.wrong;
    }
    ++heard.count;
    return 0;
}

// A plain poll loop through the library until `done` holds or `limit`
// passes.
template <typename Done>
bool processUntil(Done done, std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    while (!done())
    {
        if (Clock::now() > end)
        {
            return false;
        }
        const int r = mpci_process();
        if (r < 0)
        {
            return false;
        }
        if (r > 0)
        {
            continue;
        }
        pollfd p{mpci_get_fd(), static_cast<short>(mpci_get_events()), 0};
        ::poll(&p, 1, 10);
    }
    return true;
}

// The same loop on the connection itself, as a raw sd-bus host runs it.
template <typename Done>
bool processRawUntil(Done done, std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    while (!done())
    {
        if (Clock::now() > end)
        {
            return false;
        }
        const int r = sd_bus_process(rig->conn, nullptr);
        if (r < 0)
        {
            return false;
        }
        if (r == 0)
        {
            sd_bus_wait(rig->conn, 10000);
        }
    }
    return true;
}

long residentKiB()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// One flood drained by the library (raw: by a raw match), in seconds; a
// negative value when a message was lost or wrong.
double drain(bool raw)
{
    Heard heard;
    sd_bus_slot* slot = nullptr;
    if (raw)
    {
        if (sd_bus_add_match(rig->conn, &slot, messageRule, onRaw, &heard) < 0)
        {
            return -1;
        }
    }
    else if (mpci_listen(onMessage, &heard) != 0)
    {
        return -1;
    }
    if (!rig->flood())
    {
        sd_bus_slot_unref(slot);
        mpci_unlisten();
        return -1;
    }
    const auto start = Clock::now();
    const auto all = [&] { return heard.count >= floodMessages; };
    const bool done = raw ? processRawUntil(all, std::chrono::seconds(60))
                          : processUntil(all, std::chrono::seconds(60));
    sd_bus_slot_unref(slot);
    mpci_unlisten();
    if (!done || heard.wrong != 0 || heard.count != floodMessages)
    {
        return -1;
    }
    return std::chrono::duration<double>(heard.last - start).count();
}

void delivery(benchmark::State& state)
{
    double mpciSeconds = 0;
    double rawSeconds = 0;
    for (auto _ : state)
    {
        // Alternated, so that both see the same bus and machine.
        const double viaLibrary = drain(false);
        const double viaRaw = drain(true);
        if (viaLibrary < 0 || viaRaw < 0)
        {
            fail(state, "a flood was not delivered whole");
            return;
        }
        mpciSeconds += viaLibrary;
        rawSeconds += viaRaw;
        state.SetIterationTime(viaLibrary + viaRaw);
    }
    const double messages =
        static_cast<double>(state.iterations()) * floodMessages;
    state.counters["mpci_msgs_per_s"] = messages / mpciSeconds;
    state.counters["raw_msgs_per_s"] = messages / rawSeconds;
    state.counters["mpci_to_raw"] = rawSeconds / mpciSeconds;
}

// One message from the control call that makes the daemon signal it to
// its callback, through the library and through a raw match, alternated.
void latency(benchmark::State& state)
{
    Heard viaLibrary;
    Heard viaRaw;
    sd_bus_slot* slot = nullptr;
    double mpciUs = 0;
    double rawUs = 0;
    std::uint8_t tag = 0;
    for (auto _ : state)
    {
        double iterationUs = 0;
        for (const bool raw : {false, true})
        {
            Heard& heard = raw ? viaRaw : viaLibrary;
            const std::uint64_t before = heard.count;
            if (raw)
            {
                sd_bus_add_match(rig->conn, &slot, messageRule, onRaw, &heard);
            }
            else
            {
                mpci_listen(onMessage, &heard);
            }
            const auto start = Clock::now();
            const auto got = [&] { return heard.count > before; };
            const bool done =
                rig->speak(tag++ % 8) &&
                (raw ? processRawUntil(got, std::chrono::seconds(10))
                     : processUntil(got, std::chrono::seconds(10)));
            slot = sd_bus_slot_unref(slot);
            mpci_unlisten();
            if (!done || heard.wrong != 0)
            {
                fail(state, "a message was not delivered");
                return;
            }
            const double us =
                std::chrono::duration<double, std::micro>(heard.last - start)
                    .count();
            (raw ? rawUs : mpciUs) += us;
            iterationUs += us;
        }
        state.SetIterationTime(iterationUs / 1e6);
    }
    state.counters["mpci_us"] =
        benchmark::Counter(mpciUs, benchmark::Counter::kAvgIterations);
    state.counters["raw_us"] =
        benchmark::Counter(rawUs, benchmark::Counter::kAvgIterations);
}

// A raw SendMctpMessagePayload on the library's connection; its answer.
int rawAnswer(const std::uint8_t* data, size_t size)
{
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_call(
        rig->conn, &call, "xyz.openbmc_project.MCTP_PCIe",
        "/xyz/openbmc_project/mctp", "xyz.openbmc_project.MCTP.Base",
        "SendMctpMessagePayload");
    if (r >= 0)
    {
        r = sd_bus_message_append(call, "yyb", 8, 3, 0);
    }
    if (r >= 0)
    {
        r = sd_bus_message_append_array(call, 'y', data, size);
    }
    std::int32_t status = -1;
    if (r >= 0)
    {
        r = sd_bus_call(rig->conn, call, 0, nullptr, &reply);
    }
    if (r >= 0)
    {
        r = sd_bus_message_read_basic(reply, 'i', &status);
    }
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    return r < 0 ? r : status;
}

void respond(benchmark::State& state)
{
    const std::uint8_t answer[] = {0x7e, 0x10, 0x00, 0x80, 0x01, 0x02};
    double mpciUs = 0;
    double rawUs = 0;
    for (auto _ : state)
    {
        const auto start = Clock::now();
        const int viaLibrary = mpci_respond(8, 3, answer, sizeof(answer));
        const auto between = Clock::now();
        const int viaRaw = rawAnswer(answer, sizeof(answer));
        const auto end = Clock::now();
        if (viaLibrary != MPCI_OK || viaRaw != 0)
        {
            fail(state, "an answer was not queued");
            return;
        }
        mpciUs +=
            std::chrono::duration<double, std::micro>(between - start).count();
        rawUs +=
            std::chrono::duration<double, std::micro>(end - between).count();
        state.SetIterationTime(
            std::chrono::duration<double>(end - start).count());
    }
    state.counters["mpci_us"] =
        benchmark::Counter(mpciUs, benchmark::Counter::kAvgIterations);
    state.counters["raw_us"] =
        benchmark::Counter(rawUs, benchmark::Counter::kAvgIterations);
    state.counters["mpci_to_raw"] = mpciUs / rawUs;
}

void soak(benchmark::State& state)
{
    long startKiB = 0;
    long endKiB = 0;
    const long floods = (soakMessages + floodMessages - 1) / floodMessages;
    for (auto _ : state)
    {
        // A tenth of the floods first (at least one), for the allocator to
        // reach its working size.
        const long warmUp = floods / 10 + 1;
        for (long i = 0; i < floods + warmUp; ++i)
        {
            if (i == warmUp)
            {
                startKiB = residentKiB();
            }
            if (drain(false) < 0)
            {
                fail(state, "a flood was not delivered whole");
                return;
            }
        }
        endKiB = residentKiB();
    }
    state.counters["messages"] = static_cast<double>(floods) * floodMessages;
    state.counters["rss_kib"] = static_cast<double>(endKiB);
    state.counters["rss_growth_kib"] = static_cast<double>(endKiB - startKiB);
}

void registerBenchmarks()
{
    benchmark::RegisterBenchmark("listen/delivery", &delivery)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("listen/latency", &latency)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("listen/respond", &respond)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("listen/soak", &soak)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

// --soak-messages=N, N >= 1: the messages of listen/soak.
int takeSoakMessages(std::string_view arg)
{
    constexpr std::string_view option = "--soak-messages=";
    if (!arg.starts_with(option))
    {
        return 0;
    }
    // The argument is one of argv's, so it ends in a NUL.
    soakMessages = std::strtol(arg.data() + option.size(), nullptr, 10);
    if (soakMessages < 1)
    {
        std::fprintf(stderr, "listen_bench: --soak-messages=N, N >= 1\n");
        return -1;
    }
    return 1;
}

} // namespace

} // namespace mpci::bench

int main(int argc, char** argv)
{
    using namespace mpci::bench;
    return benchMain(BenchProgram<Rig>{.name = "listen_bench",
                                       .registerBenchmarks = registerBenchmarks,
                                       .rig = rig,
                                       .anyFailure = anyFailure,
                                       .takeOption = takeSoakMessages},
                     argc, argv);
}
