// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <systemd/sd-bus.h>

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>

namespace mpci::sim
{

// Writes each received method call as one JSON line:
// {"service", "path", "interface", "member", "args"}. Each line is flushed
// before the call is answered, so a caller that got its reply finds its line.
// A payload exchange also carries "held": how many earlier exchanges the
// MCTP daemon had not answered yet as it came.
class CallLog
{
  public:
    // Throws std::runtime_error when the file cannot be opened.
    explicit CallLog(const std::string& file);
    ~CallLog();
    CallLog(const CallLog&) = delete;
    CallLog& operator=(const CallLog&) = delete;

    void record(sd_bus_message* call, std::optional<size_t> held = {});

  private:
    std::FILE* out;
    bool failed = false;
};

} // namespace mpci::sim
