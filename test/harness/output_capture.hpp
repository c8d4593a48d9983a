// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

namespace mpci::test
{

struct CapturedOutput
{
    std::string out; // what reached file descriptor 1
    std::string err; // what reached file descriptor 2
};

// Captures file descriptors 1 and 2 of this process (printf, std::cout,
// std::cerr, write(2)) from construction until finish(). Output buffered in
// stdio or the C++ streams before construction is flushed out first, and
// output buffered when finish() is called is flushed into the capture.
class OutputCapture
{
  public:
    OutputCapture();
    // Restores the descriptors if finish() was not called.
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // Flushes stdout, std::cout and std::cerr, restores the descriptors and
    // returns what was written. Further calls return {}.
    CapturedOutput finish();

  private:
    void restore();

    int savedOut = -1;
    int savedErr = -1;
    int outFile = -1;
    int errFile = -1;
};

} // namespace mpci::test
