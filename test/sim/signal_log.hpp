// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <systemd/sd-bus.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace mpci::test
{

// One signal as a test's connection received it; `args` as messageArgs()
// gives them.
struct Signal
{
    std::string sender;
    std::string path;
    std::string interface;
    std::string member;
    nlohmann::json args;
    std::chrono::steady_clock::time_point received;
};

// Records the signals matching `rules` (D-Bus match rules) that reach
// `bus`. The connection is only read in wait(), so a test sees each signal
// once it waits for it.
class SignalLog
{
  public:
    SignalLog(sd_bus* bus, const std::vector<std::string>& rules);
    ~SignalLog();
    SignalLog(const SignalLog&) = delete;
    SignalLog& operator=(const SignalLog&) = delete;

    // Reads the connection until `done` holds for what was received, at
    // most `timeout`; returns whether it held.
    bool wait(const std::function<bool(const std::vector<Signal>&)>& done,
              std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Reads until at least `count` signals were received.
    bool waitForCount(std::size_t count, std::chrono::milliseconds timeout =
                                             std::chrono::seconds(20));

    const std::vector<Signal>& signals() const;
    void clear();

  private:
    static int onSignal(sd_bus_message* message, void* userdata,
                        sd_bus_error* error);

    sd_bus* bus;
    std::vector<sd_bus_slot*> slots;
    std::vector<Signal> received;
};

// Whether the real mapper said it finished introspecting each of `names`
// (its IntrospectionComplete signals among `got`).
bool introspected(const std::vector<Signal>& got,
                  const std::set<std::string>& names);

} // namespace mpci::test
