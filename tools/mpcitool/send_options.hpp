// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace mpci::tool
{

// mpcitool send's command line as given, shared by its one-EID send and
// its round over several EIDs.
struct SendOptions
{
    std::string vendor;
    std::optional<std::string> bus;
    // One EID: a blocking send. Several: all sent at once, asynchronously.
    std::vector<std::string> eids;
    std::string attempts = "1";
    std::string capacity = "65535";
    // How long the daemon waits for the endpoint, and the pause before each
    // further attempt, in milliseconds.
    std::string wait = "5000";
    std::string retryDelay = "0";
    std::vector<std::string> bytes;
    bool json = false;
    bool time = false;
};

} // namespace mpci::tool
