// SPDX-License-Identifier: Apache-2.0
// A C consumer that dlopens the library sees exactly the documented table,
// responses and callbacks, and exits cleanly after unloading it.
#include "board.hpp"
#include "host_command.hpp"
#include "library.hpp"
#include "simulator.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

// Runs the C consumer as a child process against a simulated board and compares its whole standard
// output with one expected string. The helper sends the child's output to a temporary file, waits
// for the child to end and reads the file back. The simulator is built before the child starts,
// because the consumer registers and sends as soon as it runs.
extern char** environ;

namespace mpci::test
{
namespace
{

// Runs a program and returns {exit status, standard output}.
std::pair<int, std::string> run(const std::vector<std::string>& program)
{
    // The consumer is a program of this build: under an emulator when cross.
    const std::vector<std::string> argv = hostCommand(program);
    char outName[] = "/tmp/mpci-consumer-XXXXXX";
    const int outFd = mkstemp(outName);
    EXPECT_GE(outFd, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv)
    {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc =
        posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(outFd);
    EXPECT_EQ(rc, 0);
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream in(outName);
    std::stringstream text;
    text << in.rdbuf();
    unlink(outName);
    return {status, text.str()};
}

TEST(DlopenConsumer, GetsTheTableAndResponsesByteForByte)
{
    Board board;
    board.endpoint(8, 0x1000, 3, 0, 0);
    // Endpoint 300 is reported as eid 44, its low byte (300 - 256), which is where the second MCTP
    // endpoint answers.
    board.endpoint(300, 0x1000, 4, 1, 2);
    board.device("card0", 0x1000, 0x10E2, 3, 0);
    board.device("card1", 0x1000, 0x005D, 4, (1 << 3) | 2);
    board.device("other", 0x1000, 0x9999, 5, 0);
    // The first call fails and prints the failure line; the second of the three allowed attempts
    // gets 7f 01.
    board.mctpEndpoint(8,
                       {{"failFirst", 1}, {"default", {{"respond", "7f01"}}}});
    board.mctpEndpoint(44, {{"default", {{"echo", true}}}});
    Simulator sim(board.fixture);

    const auto [status, out] =
        run({MPCI_CONSUMER_PATH, MPCI_LIBRARY_PATH, "1000"});
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    // The second request is 7e 01, index 1, so the echo returns those bytes. No "done" line may
    // appear, as unloading drops the asynchronous send.
    EXPECT_EQ(out,
              "found 2\n"
              "register 0\n" +
                  recordHex(8, 0x10E2, 0x1000) + recordHex(44, 0x005D, 0x1000) +
                  zeroRecordHex + zeroRecordHex + zeroRecordHex +
                  "Failed VTQ_sendPCIeCmd\n"
                  "received eid 8 len 2 words 0 0: 7f 01\n"
                  "send 8: 0 len 2\n"
                  "received eid 44 len 2 words 0 0: 7e 01\n"
                  "send 44: 0 len 2\n"
                  "attach 0\n"
                  "fd yes\n"
                  "async 8: 0\n"
                  "unloaded\n");
}

} // namespace
} // namespace mpci::test
