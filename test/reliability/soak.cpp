// SPDX-License-Identifier: Apache-2.0
// A long run in one process, as a BMC management process makes it: many
// sends (some retried, some refused for size) with registrations between
// them, against the simulator on a private bus. Checks every outcome, and
// reports resident memory and open descriptors after a warm-up and at the
// end; their growth is a figure to watch, not a pass condition.
//
//   soak [--short] [--sends N] [--registrations N]
//   soak --late-replies N
//
// Defaults: 100000 sends and 1000 registrations; --short: 2000 and 40.
// --late-replies: N sends whose 60000-byte answer always comes after sd-bus
// gave up (a 20 ms call timeout, an answer after 100 ms), each followed by
// a check that the library still answers; the figure to watch is that
// resident memory stays flat, as the late replies leave the read queue.
// Exit status: 0 when every outcome was right, 1 otherwise, 2 for bad usage.
#include "mpci.h"

#include "board.hpp"
#include "library.hpp"
#include "private_bus.hpp"
#include "simulator.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace mpci::test
{
namespace
{

constexpr uint16_t vendor = 0x1000;

struct Settings
{
    unsigned long sends = 100000;
    unsigned long registrations = 1000;
    unsigned long lateReplies = 0; // the late-reply run instead, N sends
};

// sd-bus's method-call timeout for the late-reply run, shorter than EID
// 10's answer.
constexpr auto lateCallTimeout = "20ms";

bool parse(int argc, char** argv, Settings& settings)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--short")
        {
            settings = {2000, 40};
        }
        else if ((arg == "--sends" || arg == "--registrations" ||
                  arg == "--late-replies") &&
                 i + 1 < argc)
        {
            char* end = nullptr;
            const unsigned long n = std::strtoul(argv[++i], &end, 10);
            if (*end != '\0' || n == 0)
            {
                return false;
            }
            (arg == "--sends"           ? settings.sends
             : arg == "--registrations" ? settings.registrations
                                        : settings.lateReplies) = n;
        }
        else
        {
            return false;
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
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

long openDescriptors()
{
    long n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd"))
    {
        ++n;
    }
    return n;
}

// EID 8 echoes; EID 9 fails every other call, so each send to it needs its
// second attempt.
Board soakBoard()
{
    Board board;
    board.endpoint(8, vendor, 3, 0, 0);
    board.endpoint(9, vendor, 4, 0, 0);
    board.device("card0", vendor, 0x10E2, 3, 0);
    board.device("card1", vendor, 0x0017, 4, 0);
    board.mctpEndpoint(8, {{"default", {{"echo", true}}}});
    board.mctpEndpoint(
        9, {{"script",
             {{{"error", true}, {"message", "busy"}}, {{"respond", "0909"}}}},
            {"after", "repeat"}});
    // EID 10 answers always too late for the late-reply run.
    board.mctpEndpoint(
        10, {{"default", {{"respondLength", 60000}, {"delayMs", 100}}}});
    return board;
}

std::vector<uint8_t> lastReceived;
int onReceive(uint8_t, uint8_t* data, uint32_t len, uint32_t, uint32_t)
{
    lastReceived.assign(data, data + len);
    return 0;
}

std::vector<uint8_t> lastTable;
int onFound(uint8_t count, EidEntry* table)
{
    lastTable.clear();
    for (uint8_t i = 0; i < count; ++i)
    {
        lastTable.push_back(table[i].eid);
    }
    return 0;
}

class Soak
{
  public:
    explicit Soak(FILE* report) : report(report) {}

    void send(unsigned long i)
    {
        // Requests of 4 to 67 bytes that differ from one send to the next.
        std::vector<uint8_t> request(4 + i % 64);
        for (size_t k = 0; k < request.size(); ++k)
        {
            request[k] = static_cast<uint8_t>((i >> (8 * (k % 4))) + k);
        }
        const uint8_t eid = i % 2 == 0 ? 8 : 9;
        // Every 100th send offers too little room for the echo.
        const bool tooSmall = eid == 8 && i % 100 == 0;
        std::vector<uint8_t> buffer(128, 0xEE);
        uint32_t len = tooSmall ? 3 : static_cast<uint32_t>(buffer.size());
        lastReceived.clear();
        const int result = mpci_send_msg(eid, request.data(),
                                         static_cast<uint32_t>(request.size()),
                                         buffer.data(), &len, 2);

        std::vector<uint8_t> expected = request;
        int expectedResult = MPCI_OK;
        if (eid == 9)
        {
            expected = {0x09, 0x09};
        }
        if (tooSmall)
        {
            expected.clear();
            expectedResult = MPCI_SEND_FAILED;
        }
        const std::vector<uint8_t> got(buffer.begin(), buffer.begin() + len);
        if (result != expectedResult || got != expected ||
            lastReceived != expected)
        {
            fail("send " + std::to_string(i) + " to EID " +
                 std::to_string(eid) + ": status " + std::to_string(result) +
                 ", " + std::to_string(len) + " bytes");
        }
    }

    void registerAgain(unsigned long i)
    {
        lastTable.clear();
        const int result = mpci_register(vendor, 0, onFound, onReceive);
        if (result != MPCI_OK || lastTable != std::vector<uint8_t>{8, 9})
        {
            fail("registration " + std::to_string(i) + ": status " +
                 std::to_string(result));
        }
    }

    // A send whose answer comes too late, then one that must still work.
    void sendLate(unsigned long i)
    {
        std::vector<uint8_t> buffer(65535);
        uint32_t len = static_cast<uint32_t>(buffer.size());
        const uint8_t request[] = {0x10, static_cast<uint8_t>(i)};
        const int late =
            mpci_send_msg(10, request, sizeof(request), buffer.data(), &len, 1);
        len = static_cast<uint32_t>(buffer.size());
        const int quick =
            mpci_send_msg(8, request, sizeof(request), buffer.data(), &len, 1);
        if (late != MPCI_SEND_FAILED || quick != MPCI_OK || len != 2)
        {
            fail("late send " + std::to_string(i) + ": status " +
                 std::to_string(late) + ", then " + std::to_string(quick));
        }
    }

    unsigned long failures = 0;

  private:
    void fail(const std::string& what)
    {
        if (++failures <= 10)
        {
            std::fprintf(report, "soak: wrong outcome: %s\n", what.c_str());
            std::fflush(report);
        }
    }

    FILE* report;
};

int run(const Settings& settings)
{
    // The report goes to the original standard output; the library's lines
    // (each retried send prints two) go nowhere.
    FILE* report = ::fdopen(::dup(1), "w");
    const int savedErr = ::dup(2);
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (report == nullptr || savedErr < 0 || devNull < 0)
    {
        std::perror("soak");
        return 1;
    }

    PrivateBus bus;
    ::setenv("DBUS_STARTER_BUS_TYPE", "system", 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    ::unsetenv("DBUS_STARTER_ADDRESS");
    Simulator sim(soakBoard().fixture,
                  SimOptions{.callLog = false, .busAddress = bus.address()});

    std::fflush(stdout);
    ::dup2(devNull, 1);
    ::dup2(devNull, 2);

    Soak soak(report);
    soak.registerAgain(0);
    if (settings.lateReplies != 0)
    {
        const unsigned long warmUp = settings.lateReplies / 10;
        long rssWarm = 0;
        for (unsigned long i = 0; i < settings.lateReplies; ++i)
        {
            if (i == warmUp)
            {
                rssWarm = residentKiB();
            }
            soak.sendLate(i);
        }
        const long rssEnd = residentKiB();
        uint64_t queued = 0;
        sd_bus_get_n_queued_read(mpci::test::libraryBus(), &queued);
        ::dup2(savedErr, 2);
        ::close(savedErr);
        std::fprintf(report,
                     "soak: %lu late-reply sends\n"
                     "soak: resident memory after warm-up %ld KiB, at the "
                     "end %ld KiB, growth %ld KiB (goal: under 1024)\n"
                     "soak: messages left in the read queue: %llu\n"
                     "soak: %lu wrong outcomes\n",
                     settings.lateReplies, rssWarm, rssEnd, rssEnd - rssWarm,
                     static_cast<unsigned long long>(queued), soak.failures);
        std::fclose(report);
        ::close(devNull);
        return soak.failures == 0 ? 0 : 1;
    }
    // A registration after every `every` sends; a tenth of the run warms up.
    const unsigned long every =
        std::max(1ul, settings.sends / settings.registrations);
    const unsigned long warmUp = settings.sends / 10;
    unsigned long registrations = 1;
    long rssWarm = 0;
    long fdsWarm = 0;
    const auto start = std::chrono::steady_clock::now();
    for (unsigned long i = 0; i < settings.sends; ++i)
    {
        if (i == warmUp)
        {
            rssWarm = residentKiB();
            fdsWarm = openDescriptors();
        }
        soak.send(i);
        if ((i + 1) % every == 0 && registrations < settings.registrations)
        {
            soak.registerAgain(registrations++);
        }
    }
    while (registrations < settings.registrations)
    {
        soak.registerAgain(registrations++);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count();
    const long rssEnd = residentKiB();
    const long fdsEnd = openDescriptors();
    std::fflush(stdout);
    ::dup2(savedErr, 2);
    ::close(savedErr);

    std::fprintf(report,
                 "soak: %lu sends, %lu registrations in %.1f s\n"
                 "soak: resident memory after warm-up %ld KiB, at the end "
                 "%ld KiB, growth %ld KiB (goal: under 1024)\n"
                 "soak: open descriptors after warm-up %ld, at the end %ld\n"
                 "soak: %lu wrong outcomes\n",
                 settings.sends, registrations, seconds, rssWarm, rssEnd,
                 rssEnd - rssWarm, fdsWarm, fdsEnd, soak.failures);
    std::fclose(report);
    ::close(devNull);
    return soak.failures == 0 ? 0 : 1;
}

} // namespace
} // namespace mpci::test

int main(int argc, char** argv)
{
    mpci::test::Settings settings;
    if (!mpci::test::parse(argc, argv, settings))
    {
        std::fprintf(stderr,
                     "usage: soak [--short] [--sends N] [--registrations N]\n"
                     "       soak --late-replies N\n");
        return 2;
    }
    if (settings.lateReplies != 0)
    {
        // Before any sd-bus call of this process: sd-bus caches the value.
        ::setenv("SYSTEMD_BUS_TIMEOUT", mpci::test::lateCallTimeout, 1);
    }
    try
    {
        return mpci::test::run(settings);
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "soak: %s\n", e.what());
        return 1;
    }
}
