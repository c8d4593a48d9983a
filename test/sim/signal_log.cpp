// SPDX-License-Identifier: Apache-2.0
#include "signal_log.hpp"

#include "sim_client.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace mpci::test
{

namespace
{

// Collects signals from a D-Bus connection and lets a test wait until a condition on them holds.
// The constructor installs the matches, and sd-bus then calls onSignal from within sd_bus_process,
// which wait runs on the caller's own thread. What was received stays until clear is called, so a
// later wait also sees earlier signals. The helper here maps a null header field to "", since a
// std::string can't be built from null.
std::string text(const char* value)
{
    return value != nullptr ? value : "";
}

} // namespace

SignalLog::SignalLog(sd_bus* bus, const std::vector<std::string>& rules) :
    bus(bus)
{
    for (const std::string& rule : rules)
    {
        sd_bus_slot* slot = nullptr;
        // Synchronous: once constructed, the bus sends what matches.
        if (int r = sd_bus_add_match(bus, &slot, rule.c_str(),
                                     &SignalLog::onSignal, this);
            r < 0)
        {
            throw std::runtime_error(
                "sd_bus_add_match " + rule + ": " + std::strerror(-r));
        }
        slots.push_back(slot);
    }
}

SignalLog::~SignalLog()
{
    for (sd_bus_slot* slot : slots)
    {
        // Dropping the slot removes its match, so the callback can't run with a pointer to a
        // destroyed log.
        sd_bus_slot_unref(slot);
    }
}

int SignalLog::onSignal(sd_bus_message* message, void* userdata,
                        sd_bus_error* /*error*/)
{
    auto* log = static_cast<SignalLog*>(userdata);
    log->received.push_back(
        {text(sd_bus_message_get_sender(message)),
         text(sd_bus_message_get_path(message)),
         text(sd_bus_message_get_interface(message)),
         text(sd_bus_message_get_member(message)), messageArgs(message),
         std::chrono::steady_clock::now()});
    // Zero lets other handlers on the connection see the message too; a positive result would end
    // its dispatch.
    return 0;
}

bool SignalLog::wait(
    const std::function<bool(const std::vector<Signal>&)>& done,
    std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        int r = 0;
        // Handles everything already queued before the condition is tested.
        while ((r = sd_bus_process(bus, nullptr)) > 0)
        {}
        if (r < 0)
        {
            throw std::runtime_error(
                std::string("sd_bus_process: ") + std::strerror(-r));
        }
        // Tested before the deadline, so signals that have already arrived satisfy even a zero
        // timeout.
        if (done(received))
        {
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
        {
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            deadline - now);
        // Sleeps until traffic or the deadline; an early wake-up only costs another round.
        sd_bus_wait(bus, static_cast<std::uint64_t>(left.count()));
    }
}

bool SignalLog::waitForCount(std::size_t count,
                             std::chrono::milliseconds timeout)
{
    // Counts everything since the last clear, not just what arrives during this call.
    return wait(
        [count](const std::vector<Signal>& got) { return got.size() >= count; },
        timeout);
}

const std::vector<Signal>& SignalLog::signals() const
{
    return received;
}

void SignalLog::clear()
{
    received.clear();
}

bool introspected(const std::vector<Signal>& got,
                  const std::set<std::string>& names)
{
    // An empty `names` gives true at once. The check for empty arguments must come before at(0),
    // which would throw.
    return std::all_of(names.begin(), names.end(), [&got](const auto& name) {
        return std::any_of(got.begin(), got.end(), [&name](const Signal& s) {
            return s.member == "IntrospectionComplete" && !s.args.empty() &&
                   s.args.at(0) == name;
        });
    });
}

} // namespace mpci::test
