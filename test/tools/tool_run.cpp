// SPDX-License-Identifier: Apache-2.0
#include "tool_run.hpp"

#include "child_process.hpp"
#include "host_command.hpp"
#include "temp_dir.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#ifndef MPCITOOL_PATH
#error "MPCITOOL_PATH must name the mpcitool program"
#endif

namespace mpci::test
{

namespace
{

int openForChild(const std::filesystem::path& file)
{
    const int fd =
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        throw std::runtime_error(
            "open " + file.string() + ": " + std::strerror(errno));
    }
    return fd;
}

// spawnChild takes a path, not a name to look up.
std::string findInPath(const std::string& name)
{
    if (name.find('/') != std::string::npos)
    {
        return name;
    }
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
    {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
        {
            return candidate;
        }
    }
    throw std::runtime_error("MPCI_EXE_WRAPPER: " + name + " is not in PATH");
}

// MPCI_EXE_WRAPPER when set; otherwise the emulator of a cross build that
// meson runs the tests under, as for every program the harness starts.
std::vector<std::string> command(const std::vector<std::string>& argv)
{
    const char* wrapper = std::getenv("MPCI_EXE_WRAPPER");
    if (wrapper == nullptr || *wrapper == '\0')
    {
        return hostCommand(argv);
    }
    std::vector<std::string> words;
    std::istringstream in(wrapper);
    std::string word;
    while (in >> word)
    {
        words.push_back(words.empty() ? findInPath(word) : word);
    }
    words.insert(words.end(), argv.begin(), argv.end());
    return words;
}

} // namespace

ProgramRun runProgram(const std::string& program,
                      const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout)
{
    TempDir dir("mpci-tool-run");
    const auto outPath = dir.path() / "stdout.txt";
    const auto errPath = dir.path() / "stderr.txt";
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    argv = command(argv);

    const int outFd = openForChild(outPath);
    const int errFd = openForChild(errPath);
    pid_t pid = -1;
    try
    {
        pid = spawnChild(argv, {{outFd, 1}, {errFd, 2}});
    }
    catch (...)
    {
        ::close(outFd);
        ::close(errFd);
        throw;
    }
    ::close(outFd);
    ::close(errFd);

    ProgramRun run;
    if (auto status = waitChild(pid, timeout))
    {
        run.exitCode = *status;
    }
    else
    {
        run.exitCode = stopChild(pid, SIGKILL, std::chrono::seconds(10));
    }
    run.out = readFile(outPath);
    run.err = readFile(errPath);
    return run;
}

ProgramRun runTool(const std::vector<std::string>& args)
{
    return runProgram(MPCITOOL_PATH, args);
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
    {
        lines.push_back(line);
    }
    return lines;
}

} // namespace mpci::test
