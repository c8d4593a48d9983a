// SPDX-License-Identifier: Apache-2.0
#include "host_command.hpp"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace mpci::test
{

namespace
{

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
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
        {
            return candidate;
        }
    }
    throw std::runtime_error("emulator '" + name + "' not found on PATH");
}

} // namespace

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
    std::vector<std::string> command;
    std::istringstream in(words);
    std::string word;
    while (in >> word)
    {
        command.push_back(command.empty() ? findOnPath(word) : word);
    }
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

} // namespace mpci::test
