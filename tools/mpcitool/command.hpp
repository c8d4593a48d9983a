// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mpci::tool
{

// One command of the tool. Each *_command.cpp defines one and registers it
// with a CommandRegistration; the tool gives it its own subcommand to
// declare its options and usage on, parses the command line, and runs the
// command given.
class Command
{
  public:
    Command() = default;
    virtual ~Command() = default;
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;
    Command(Command&&) = delete;
    Command& operator=(Command&&) = delete;

    // Declares the options, arguments and footer on `command`, which keeps
    // references into this object.
    virtual void declare(CLI::App& command) = 0;

    // Runs once the command line is parsed, checking the values before
    // anything is asked of the bus: returns the exit status, throws
    // ArgumentError for a value it cannot use and any other exception for
    // a failure.
    virtual int run() = 0;
};

struct CommandInfo
{
    std::string_view name;
    std::string_view summary;
    // Its place in the tool's list of commands (the usage, the messages
    // that list them): smaller comes first.
    int position = 0;
    std::function<std::unique_ptr<Command>()> make;
};

// Adds a command to the tool; made by a static object of its file.
class CommandRegistration
{
  public:
    explicit CommandRegistration(CommandInfo info);
};

// Every registered command, by position.
std::vector<const CommandInfo*> registeredCommands();

// The exit statuses of a command that asks the bus once.
extern const char* const exitStatusText;

// The options several commands share.
void addBusOption(CLI::App& command, std::optional<std::string>& bus);
void addVendorOption(CLI::App& command, std::string& vendor);

} // namespace mpci::tool
