// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>
#include <string_view>

namespace mpci::test
{

// A fresh directory under the system's temporary directory, removed with
// everything in it by the destructor.
class TempDir
{
  public:
    explicit TempDir(std::string_view prefix = "mpci");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const;

    // Writes `content` to the file `name` in this directory; returns its path.
    std::filesystem::path write(std::string_view name,
                                std::string_view content) const;

  private:
    std::filesystem::path dir;
};

// The whole content of a file ("" when it cannot be read).
std::string readFile(const std::filesystem::path& file);

} // namespace mpci::test
