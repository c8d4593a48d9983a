// SPDX-License-Identifier: Apache-2.0
#include "host_command.hpp"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace mpci::test
{

namespace
{

// The path of `name` as the shell would find it; empty when not found.
std::string findOnPath(const std::string& name)
{
    if (name.find('/') != std::string::npos)
    {
        return name;
    }
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
    {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
        {
            return candidate;
        }
    }
    return {};
}

} // namespace

std::vector<std::string> prefixedCommand(std::string_view origin,
                                         const std::string& prefix,
                                         const std::vector<std::string>& argv)
{
    std::vector<std::string> command;
    std::istringstream in(prefix);
    std::string word;
    while (in >> word)
    {
        if (command.empty())
        {
            std::string program = findOnPath(word);
            if (program.empty())
            {
                throw std::runtime_error(std::string(origin) + ": emulator '" +
                                         word + "' not found on PATH");
            }
            word = std::move(program);
        }
        command.push_back(std::move(word));
    }
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

std::vector<std::string> hostCommand(const std::vector<std::string>& argv)
{
    const char* wrapper = std::getenv("MESON_EXE_WRAPPER");
    if (wrapper == nullptr || *wrapper == '\0')
    {
        return argv;
    }
    // meson quotes the words for a shell; a plain emulator command line
    // needs none, and a quoted one would be split wrongly here.
    const std::string words(wrapper);
    if (words.find_first_of("'\"\\") != std::string::npos)
    {
        throw std::runtime_error(
            "MESON_EXE_WRAPPER needs shell unquoting: " + words);
    }
    return prefixedCommand("MESON_EXE_WRAPPER", words, argv);
}

} // namespace mpci::test
