// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace mpci::tool
{

// The command lines as given, checked by each command before it asks
// anything of the bus. Each run function returns the exit status and throws
// ArgumentError for a value it cannot use.

struct DiscoverOptions
{
    std::string vendor;
    std::optional<std::string> bus;
    bool json = false;
};
int runDiscover(const DiscoverOptions& options);

struct SendOptions
{
    std::string vendor;
    std::optional<std::string> bus;
    // One EID: a blocking send. Several: all sent at once, asynchronously.
    std::vector<std::string> eids;
    std::string attempts = "1";
    std::string capacity = "65535";
    std::vector<std::string> bytes;
    bool json = false;
    bool time = false;
};
int runSend(const SendOptions& options);

struct WatchOptions
{
    std::string vendor;
    std::optional<std::string> bus;
    std::string settle = "1000";
    bool json = false;
};
int runWatch(const WatchOptions& options);

struct CatalogueOptions
{
    bool json = false;
};
int runCatalogue(const CatalogueOptions& options);

struct CaptureOptions
{
    std::optional<std::string> bus;
    std::vector<std::string> probes;
};
int runCapture(const CaptureOptions& options);

} // namespace mpci::tool
