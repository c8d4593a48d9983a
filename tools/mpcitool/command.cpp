// SPDX-License-Identifier: Apache-2.0
#include "command.hpp"

#include <algorithm>
#include <list>
#include <utility>

namespace mpci::tool
{

namespace
{

// Built on first use: the registrations run as their files' static objects
// are made, in no set order.
std::list<CommandInfo>& commands()
{
    static std::list<CommandInfo> registered;
    return registered;
}

} // namespace

const char* const exitStatusText =
    "Exit status: 0 success; 1 no controller found, or the send failed;\n"
    "2 bad arguments (then nothing is asked of the bus).";

CommandRegistration::CommandRegistration(CommandInfo info)
{
    commands().push_back(std::move(info));
}

std::vector<const CommandInfo*> registeredCommands()
{
    std::vector<const CommandInfo*> list;
    for (const CommandInfo& info : commands())
    {
        list.push_back(&info);
    }
    // By place, then name: a total order, so that plain sort gives the one
    // list whatever order the registrations ran in.
    std::sort(list.begin(), list.end(),
              [](const CommandInfo* a, const CommandInfo* b) {
        return a->position != b->position ? a->position < b->position
                                          : a->name < b->name;
    });
    return list;
}

void addBusOption(CLI::App& command, std::optional<std::string>& bus)
{
    command
        .add_option_function<std::string>(
            "--bus", [&bus](const std::string& address) { bus = address; },
            "D-Bus address to use instead of the system bus, e.g. "
            "unix:path=/tmp/mpci/bus")
        ->type_name("ADDRESS");
}

void addVendorOption(CLI::App& command, std::string& vendor)
{
    command
        .add_option("--vendor", vendor,
                    "PCI vendor ID of the controllers, in hex: 1000 or 0x1000")
        ->type_name("ID")
        ->required();
}

} // namespace mpci::tool
