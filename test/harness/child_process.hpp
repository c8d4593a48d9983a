// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mpci::test
{

// Starts `argv` (argv[0] is the program's path) with the given descriptors
// of this process put at the given numbers in the child, e.g. {{pipe, 1}}.
// The child is killed when the thread that started it ends, so nothing
// outlives a crashed test. Throws std::runtime_error when it cannot start.
pid_t spawnChild(const std::vector<std::string>& argv,
                 const std::vector<std::pair<int, int>>& fds);

// Waits at most `timeout` for the child to end; its exit code, or 128 plus
// the signal that ended it; nullopt if it still runs.
std::optional<int> waitChild(pid_t pid, std::chrono::milliseconds timeout);

// Sends `signal`, waits up to `grace`, then kills; returns as waitChild.
int stopChild(pid_t pid, int signal, std::chrono::milliseconds grace);

// Opens `file` for writing (created or truncated) as a descriptor to hand
// to spawnChild. Throws std::runtime_error when it cannot.
int openForChild(const std::filesystem::path& file);

// What a program run to its end left behind.
struct ProgramRun
{
    int exitCode = -1; // 128 + signal when killed
    std::string out;
    std::string err;
};

// Runs `argv` exactly as given (no emulator prefix is added) with stdout
// and stderr collected, until it exits, at most `timeout` (then it is
// killed and exitCode is 128 + SIGKILL).
ProgramRun runProgram(const std::vector<std::string>& argv,
                      std::chrono::milliseconds timeout);

// Reads lines from a pipe with a deadline.
class LineReader
{
  public:
    explicit LineReader(int fd);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line without its newline; nullopt at end of file or when
    // `timeout` passes first.
    std::optional<std::string> next(std::chrono::milliseconds timeout);

    // Reads lines until one equals `line`; false at end of file or timeout.
    bool waitFor(const std::string& line, std::chrono::milliseconds timeout);

  private:
    int fd;
    std::string buffer;
};

} // namespace mpci::test
