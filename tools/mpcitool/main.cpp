// SPDX-License-Identifier: Apache-2.0
// mpcitool: the command-line client of libmpci for the BMC's shell. The
// commands register themselves (see command.hpp).
#include "arguments.hpp"
#include "command.hpp"
#include "exit_status.hpp"

#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace mpci::tool
{

namespace
{

// Every message the tool prints about its command line is one line.
std::string oneLine(std::string text)
{
    // Each newline becomes a space, and trailing spaces are then dropped, so "bad value\n" ends up
    // as "bad value".
    for (char& c : text)
    {
        if (c == '\n')
        {
            c = ' ';
        }
    }
    while (!text.empty() && text.back() == ' ')
    {
        text.pop_back();
    }
    return text;
}

// The commands' names in their order, separated by ", " and, before the
// last, by `last`.
std::string commandNames(const std::string& last)
{
    const std::vector<const CommandInfo*> commands = registeredCommands();
    std::string names;
    for (std::size_t i = 0; i < commands.size(); ++i)
    {
        if (i > 0)
        {
            names += i + 1 == commands.size() ? last : ", ";
        }
        names += commands[i]->name;
    }
    return names;
}

// CLI11 reports an unknown name by throwing, which this turns into a plain yes or no.
bool isCommand(const CLI::App& app, const std::string& name)
{
    try
    {
        app.get_subcommand(name);
        return true;
    }
    catch (const CLI::OptionNotFound&)
    {
        return false;
    }
}

// Each command with the subcommand it declared its options on.
using Declared = std::vector<std::pair<CLI::App*, std::unique_ptr<Command>>>;

Declared declareCommands(CLI::App& app)
{
    // Set before the commands are added: they copy it.
    app.failure_message([](const CLI::App*, const CLI::Error& e) {
        std::string what = oneLine(e.what());
        if (what == "A subcommand is required")
        {
            what = "a command is required: " + commandNames(" or ");
        }
        return "mpcitool: " + what + " (see --help)\n";
    });
    app.require_subcommand(1);
    app.footer(exitStatusText);

    Declared declared;
    for (const CommandInfo* info : registeredCommands())
    {
        CLI::App* command = app.add_subcommand(std::string(info->name),
                                               std::string(info->summary));
        std::unique_ptr<Command> made = info->make();
        made->declare(*command);
        declared.emplace_back(command, std::move(made));
    }
    return declared;
}

// Runs the command the parsed command line names.
int runGiven(const Declared& declared)
{
    try
    {
        for (const auto& [command, made] : declared)
        {
            if (*command)
            {
                return made->run();
            }
        }
        return exitUsage;
    }
    catch (const ArgumentError& e)
    {
        std::cerr << "mpcitool: " << oneLine(e.what()) << std::endl;
        return exitUsage;
    }
    catch (const std::exception& e)
    {
        std::cerr << "mpcitool: " << oneLine(e.what()) << std::endl;
        return exitFailed;
    }
}

} // namespace
} // namespace mpci::tool

// runGiven() reports every std::exception; anything else ends the program.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv)
{
    using namespace mpci::tool;
    CLI::App app{"Talks to storage controllers over MCTP through the BMC's "
                 "D-Bus services, using libmpci.",
                 "mpcitool"};
    const Declared declared = declareCommands(app);

    // CLI11 would take an unknown command for a stray argument and ask for
    // a command; name the one given instead.
    if (argc > 1 && argv[1][0] != '-' && !isCommand(app, argv[1]))
    {
        std::cerr << "mpcitool: unknown command \"" << oneLine(argv[1])
                  << "\" (" << commandNames(", ") << "; see --help)"
                  << std::endl;
        return exitUsage;
    }
    try
    {
        app.parse(argc, argv);
    }
    catch (const CLI::ParseError& e)
    {
        const int status = app.exit(e, std::cout, std::cerr);
        return status == 0 ? exitOk : exitUsage;
    }
    return runGiven(declared);
}
