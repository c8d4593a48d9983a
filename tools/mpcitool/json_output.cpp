// SPDX-License-Identifier: Apache-2.0
#include "json_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>
#include <system_error>

namespace mpci::tool
{

namespace
{

// Swaps file descriptor 1 for standard error while a JsonOutput lives and writes JSON through a
// private duplicate of the original. Both the C++ and the C stream are flushed at each swap,
// because buffered text goes wherever the descriptor points when it is flushed.
void flushAll()
{
    std::cout.flush();
    std::fflush(stdout);
}

} // namespace

JsonOutput::JsonOutput()
{
    flushAll();
    jsonFd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (jsonFd < 0)
    {
        throw std::system_error(errno, std::generic_category(), "dup stdout");
    }
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
    {
        // Saved first, since close() may change errno.
        const int error = errno;
        ::close(jsonFd);
        throw std::system_error(error, std::generic_category(),
                                "stdout to stderr");
    }
}

JsonOutput::~JsonOutput()
{
    // Must come before descriptor 1 is restored, or buffered library lines would land in the JSON
    // stream.
    flushAll();
    ::dup2(jsonFd, STDOUT_FILENO);
    ::close(jsonFd);
}

void JsonOutput::write(const nlohmann::ordered_json& document)
{
    writeText(document.dump(2) + "\n");
}

void JsonOutput::writeLine(const nlohmann::ordered_json& document)
{
    writeText(document.dump() + "\n");
}

void JsonOutput::writeText(const std::string& text)
{
    // write() may take only part of the text, for example into a pipe, so the loop continues from
    // what was accepted.
    std::size_t done = 0;
    while (done < text.size())
    {
        const ssize_t n =
            ::write(jsonFd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            throw std::system_error(errno, std::generic_category(),
                                    "write JSON");
        }
        done += static_cast<std::size_t>(n);
    }
}

} // namespace mpci::tool
