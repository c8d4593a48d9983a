// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace mpci::test
{

// The built mapperx (OpenBMC's object mapper, phosphor-objmgr, built by
// scripts/build-mapperx): MPCI_MAPPERX in the environment, else where the
// script builds it.
std::string mapperxPath();

// Whether mapperxPath() names a program; if not, says so on stdout, so that
// a main() can exit 77 (meson's skip).
bool mapperxBuilt();

// mapperx on the bus at `address`, its output into `log`; stopped by the
// destructor.
class RealMapper
{
  public:
    RealMapper(const std::string& address, const std::filesystem::path& log);
    ~RealMapper();

    RealMapper(const RealMapper&) = delete;
    RealMapper& operator=(const RealMapper&) = delete;

  private:
    pid_t pid = -1;
};

} // namespace mpci::test
