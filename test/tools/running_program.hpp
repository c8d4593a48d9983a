// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "tool_run.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace mpci::test
{

// Generous: a line comes a settle time after a change, on a loaded
// machine, under valgrind or an emulator.
inline constexpr auto reportWait = std::chrono::seconds(60);

// A program that runs until it is stopped, its standard output read line
// by line; killed at the end of the test if it still runs.
class Running
{
  public:
    Running(const std::string& program, const std::vector<std::string>& args)
    {
        int fds[2];
        if (pipe(fds) != 0)
        {
            throw std::runtime_error("pipe failed");
        }
        pid = startProgram(program, args, {{fds[1], 1}});
        close(fds[1]);
        out = std::make_unique<LineReader>(fds[0]);
    }
    ~Running()
    {
        if (pid > 0)
        {
            stopChild(pid, SIGKILL, std::chrono::seconds(1));
        }
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    std::optional<std::string> line()
    {
        return out->next(reportWait);
    }
    int stop(int signal)
    {
        const int status = stopChild(pid, signal, reportWait);
        pid = -1;
        return status;
    }
    std::optional<int> exited()
    {
        const auto status = waitChild(pid, reportWait);
        if (status)
        {
            pid = -1;
        }
        return status;
    }

  private:
    pid_t pid = -1;
    std::unique_ptr<LineReader> out;
};

} // namespace mpci::test
