// SPDX-License-Identifier: Apache-2.0
#include "child_process.hpp"

#include "temp_dir.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace mpci::test
{

using Clock = std::chrono::steady_clock;

pid_t spawnChild(const std::vector<std::string>& argv,
                 const std::vector<std::pair<int, int>>& fds)
{
    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls are allowed.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv)
    {
        // The pointers refer to the caller's strings, which fork copies along with the rest of
        // memory; execv wants them as char*.
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    // Sized here because the child must not allocate memory after fork.
    std::vector<int> moved(fds.size(), -1);
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0)
    {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0)
    {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
        {
            ::_exit(127); // the parent died before prctl took effect
        }
        // The signal mask survives both fork and exec, so a SIGTERM blocked in the parent would
        // stay pending in the child and stopChild would have to wait out its grace period.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Move the sources clear of the targets first, so that one mapping
        // cannot overwrite another's source.
        for (std::size_t i = 0; i < fds.size(); ++i)
        {
            // Takes the lowest free descriptor from 100 up. With {{5, 1}, {1, 2}}, a direct
            // dup2(5, 1) would replace descriptor 1 before it was copied to 2. These copies close
            // on exec, while the ones dup2 makes stay open.
            moved[i] = ::fcntl(fds[i].first, F_DUPFD_CLOEXEC, 100);
        }
        for (std::size_t i = 0; i < fds.size(); ++i)
        {
            if (moved[i] < 0 || ::dup2(moved[i], fds[i].second) < 0)
            {
                ::_exit(127);
            }
        }
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    // Only a failed fork throws; a program that cannot be executed shows up later as exit code 127
    // from waitChild.
    return pid;
}

// Polls with WNOHANG every 2 ms, so even a zero timeout checks the child once. A returned status
// also reaps the child, after which its pid must not be used again.
std::optional<int> waitChild(pid_t pid, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;)
    {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
        {
            if (WIFEXITED(status))
            {
                return WEXITSTATUS(status);
            }
            // For example, SIGKILL (9) gives 137.
            return 128 + WTERMSIG(status);
        }
        if (r < 0 && errno != EINTR)
        {
            return std::nullopt;
        }
        if (Clock::now() >= deadline)
        {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

int stopChild(pid_t pid, int signal, std::chrono::milliseconds grace)
{
    ::kill(pid, signal);
    if (auto status = waitChild(pid, grace))
    {
        return *status;
    }
    ::kill(pid, SIGKILL);
    // Waiting again reaps the killed child; if that yields no status within 10 s, 137 is returned
    // anyway.
    return waitChild(pid, std::chrono::seconds(10)).value_or(128 + SIGKILL);
}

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

ProgramRun runProgram(const std::vector<std::string>& argv,
                      std::chrono::milliseconds timeout)
{
    // Output goes to files, not pipes, so a child that prints a lot cannot block on a full pipe
    // while the parent only waits for its exit.
    TempDir dir("mpci-run");
    const auto outPath = dir.path() / "stdout.txt";
    const auto errPath = dir.path() / "stderr.txt";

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

// Takes ownership of the descriptor; the destructor closes it.
LineReader::LineReader(int fd) : fd(fd) {}

LineReader::~LineReader()
{
    ::close(fd);
}

std::optional<std::string> LineReader::next(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;)
    {
        // Looks in the buffer before the clock, so a line already read is returned even with a
        // zero timeout. After a read of "a\nb\nc", two calls give "a" and "b", and "c" waits for
        // its newline.
        if (auto end = buffer.find('\n'); end != std::string::npos)
        {
            std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - Clock::now());
        if (left.count() <= 0)
        {
            return std::nullopt;
        }
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR)
        {
            continue;
        }
        if (r <= 0)
        {
            return std::nullopt;
        }
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            // At end of file, a last line without a newline stays in the buffer and is not
            // returned.
            return std::nullopt;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

// One deadline covers all the lines read, and lines that do not match are dropped, so later calls
// cannot find them.
bool LineReader::waitFor(const std::string& line,
                         std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - Clock::now());
        auto got = next(std::max(left, std::chrono::milliseconds(0)));
        if (!got)
        {
            return false;
        }
        if (*got == line)
        {
            return true;
        }
    }
}

} // namespace mpci::test
