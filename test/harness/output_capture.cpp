// SPDX-License-Identifier: Apache-2.0
#include "output_capture.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>

namespace mpci::test
{

namespace
{

// Redirects descriptors 1 and 2 into two unlinked temporary files and later hands back their
// contents as strings. The constructor swaps the files in; finish() flushes, reads both and calls
// restore(), while the destructor calls restore() alone and so drops the text. A non-negative
// outFile marks a capture that is still active, so repeated calls of finish() and restore() do
// nothing.
void flushAll()
{
    std::fflush(stdout);
    std::fflush(stderr);
    std::cout.flush();
    std::cerr.flush();
    std::clog.flush();
}

// An unnamed file to collect one stream in.
int makeCaptureFile()
{
    std::string pattern =
        (std::filesystem::temp_directory_path() / "mpci-capture-XXXXXX")
            .string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
    {
        throw std::runtime_error(
            "mkostemp " + pattern + ": " + std::strerror(errno));
    }
    ::unlink(pattern.c_str());
    return fd;
}

std::string readAll(int fd)
{
    std::string text;
    ::lseek(fd, 0, SEEK_SET);
    char chunk[4096];
    for (;;)
    {
        const ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            return text;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
}

} // namespace

OutputCapture::OutputCapture()
{
    flushAll();
    outFile = makeCaptureFile();
    errFile = makeCaptureFile();
    // The copies are numbered 3 or higher, so neither can land on a standard descriptor that
    // happens to be closed.
    savedOut = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    savedErr = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    ::dup2(outFile, 1);
    ::dup2(errFile, 2);
}

OutputCapture::~OutputCapture()
{
    restore();
}

CapturedOutput OutputCapture::finish()
{
    if (outFile < 0)
    {
        return {};
    }
    flushAll();
    CapturedOutput captured{readAll(outFile), readAll(errFile)};
    restore();
    return captured;
}

void OutputCapture::restore()
{
    if (outFile < 0)
    {
        return;
    }
    // Runs before the descriptors go back, so when the destructor gets here without finish(),
    // buffered text lands in the capture files instead of the real output.
    flushAll();
    ::dup2(savedOut, 1);
    ::dup2(savedErr, 2);
    for (int fd : {savedOut, savedErr, outFile, errFile})
    {
        ::close(fd);
    }
    savedOut = savedErr = outFile = errFile = -1;
}

} // namespace mpci::test
