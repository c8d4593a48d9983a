// SPDX-License-Identifier: Apache-2.0
// A host's main returns while another of its threads is inside the library:
// the exit must neither abort nor crash, and the process ends with the
// status main returned, every time. The race is short, so each kind of
// worker runs in many processes.
#include "board.hpp"
#include "child_process.hpp"
#include "host_command.hpp"
#include "simulator.hpp"
#include "temp_dir.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mpci::test
{
namespace
{

// How many processes run at once.
constexpr int atOnce = 10;

// A kind of worker (see exit_with_worker.cpp) and how many processes run
// it: the exit races the worker, so the racing kinds run in many.
struct Worker
{
    const char* mode;
    int processes;
};

// gtest would print the bytes, padding included.
void PrintTo(const Worker& worker, std::ostream* out)
{
    *out << worker.mode << " in " << worker.processes << " processes";
}

// EID 8, an RXC430 of vendor 0x1000, echoing.
Board echoingController()
{
    Board board;
    board.endpoint(8, 0x1000, 3, 0, 0);
    board.device("card0", 0x1000, 0x10E2, 3, 0);
    board.mctpEndpoint(8, {{"default", {{"echo", true}}}});
    return board;
}

class ExitWithWorkerTest : public ::testing::TestWithParam<Worker>
{};

TEST_P(ExitWithWorkerTest, EveryProcessEndsWithTheStatusMainReturned)
{
    const Board board = echoingController();
    Simulator sim(board.fixture, {.callLog = false});
    const TempDir dir("mpci-exit");
    const std::vector<std::string> argv =
        hostCommand({MPCI_EXIT_WITH_WORKER_PATH, GetParam().mode});
    const int processes = GetParam().processes;

    // Each status seen, with how many processes ended with it, and the
    // standard error of the first process that ended otherwise than 0.
    std::map<int, int> statuses;
    std::string firstFailure;
    for (int started = 0; started < processes; started += atOnce)
    {
        std::vector<std::pair<pid_t, std::filesystem::path>> batch;
        for (int i = started; i < started + atOnce; ++i)
        {
            const auto err = dir.path() / ("err" + std::to_string(i));
            const int fd = openForChild(err);
            batch.emplace_back(spawnChild(argv, {{fd, 2}}), err);
            ::close(fd);
        }
        for (const auto& [pid, err] : batch)
        {
            // Generous: a child under valgrind or qemu starts slowly.
            std::optional<int> status =
                waitChild(pid, std::chrono::seconds(120));
            if (!status)
            {
                status = stopChild(pid, SIGKILL, std::chrono::seconds(5));
            }
            ++statuses[*status];
            if (*status != 0 && firstFailure.empty())
            {
                firstFailure = readFile(err);
            }
        }
    }
    std::ostringstream seen;
    for (const auto& [status, count] : statuses)
    {
        seen << count << " ended with " << status << "; ";
    }
    EXPECT_EQ(statuses[0], processes) << seen.str() << firstFailure;
}

// The fork does not race: the lock is held as the child starts.
INSTANTIATE_TEST_SUITE_P(
    Workers, ExitWithWorkerTest,
    ::testing::Values(Worker{"watch", 100}, Worker{"async", 100},
                      Worker{"blocking", 100}, Worker{"listen", 100},
                      Worker{"forked", 10}),
    [](const auto& info) { return info.param.mode; });

} // namespace
} // namespace mpci::test
