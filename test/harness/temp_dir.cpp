// SPDX-License-Identifier: Apache-2.0
#include "temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

namespace mpci::test
{

// Makes a uniquely named directory under the system's temporary path, removes it with its contents
// on destruction, and writes and reads whole files. mkdtemp replaces the six X's in place, so
// `pattern` then holds the real name.
TempDir::TempDir(std::string_view prefix)
{
    std::string pattern = (std::filesystem::temp_directory_path() /
                           (std::string(prefix) + "-XXXXXX"))
                              .string();
    if (::mkdtemp(pattern.data()) == nullptr)
    {
        throw std::runtime_error(
            "mkdtemp " + pattern + ": " + std::strerror(errno));
    }
    dir = pattern;
}

TempDir::~TempDir()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

const std::filesystem::path& TempDir::path() const
{
    return dir;
}

std::filesystem::path TempDir::write(std::string_view name,
                                     std::string_view content) const
{
    std::filesystem::path file = dir / name;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing flushes buffered data, so the check after it also catches late write errors.
    out.close();
    if (!out)
    {
        throw std::runtime_error("cannot write " + file.string());
    }
    return file;
}

std::string readFile(const std::filesystem::path& file)
{
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in),
            std::istreambuf_iterator<char>()};
}

} // namespace mpci::test
