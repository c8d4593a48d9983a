// SPDX-License-Identifier: Apache-2.0
#include "diagnostics.hpp"

#include "cancellation.hpp"

#include <cstdio>
#include <iostream>
#include <string>

namespace mpci
{
namespace
{

// Writes one line to std::cerr with the host's exception mask lifted, and
// puts the stream back as the host left it. `write` does the inserting,
// std::endl included.
template <typename Write>
MPCI_CATCHES_FORCED_UNWIND void toStandardError(Write&& write)
{
    std::ostream& stream = std::cerr;
    const auto mask = stream.exceptions();
    const auto state = stream.rdstate();
    const auto flags = stream.flags();
    // Restoring cannot throw: the state goes back while no bit is masked,
    // and the host's mask matched that state before the line.
    const auto restore = [&]() noexcept {
        try
        {
            stream.flags(flags);
            stream.clear(state);
            stream.exceptions(mask);
        }
        catch (...)
        {}
    };
    try
    {
        stream.exceptions(std::ios::goodbit);
        write(stream);
    }
    catch (const abi::__forced_unwind&)
    {
        // A cancelled thread unwinds through here; the line is lost.
        restore();
        throw;
    }
    catch (...)
    {
        // The line is dropped (std::bad_alloc while it is formatted, or a
        // stream buffer that throws).
    }
    restore();
}

} // namespace

void reportExchangeFailure(const std::exception& error)
{
    toStandardError([&](std::ostream& s) {
        s << "D-Bus method call failed: " << error.what() << std::endl;
    });
}

void reportPropertyFailure(std::string_view path, const std::exception& error)
{
    toStandardError([&](std::ostream& s) {
        s << "Failed to get property from " << path << ": " << error.what()
          << std::endl;
    });
}

void reportPathQueryFailure(const std::exception& error)
{
    toStandardError([&](std::ostream& s) {
        s << "Error getting managed objects: " << error.what() << std::endl;
    });
}

void reportMapperBehind(std::string_view path)
{
    toStandardError([&](std::ostream& s) {
        s << "[mpci_watch] the object mapper did not list " << path
          << std::endl;
    });
}

void reportBulkReadFailure(std::string_view service,
                           const std::exception& error)
{
    toStandardError([&](std::ostream& s) {
        s << "[mpci_watch] GetManagedObjects of " << service
          << " failed, reading it property by property: " << error.what()
          << std::endl;
    });
}

void reportUnsupportedDevice(int deviceId)
{
    // Hexadecimal for this one number only; the host's other flags (a base
    // prefix, upper case) apply to it as to its own output.
    toStandardError([&](std::ostream& s) {
        s << "DeviceId[" << std::hex << deviceId << "] is not support."
          << std::endl;
    });
}

void reportControllersLeftOut(unsigned long leftOut, unsigned tableSize)
{
    toStandardError([&](std::ostream& s) {
        s << "[prepareEidList] " << std::to_string(leftOut)
          << " qualifying controllers left out: the table holds "
          << std::to_string(tableSize) << std::endl;
    });
}

void reportRegistrationError(const std::exception* error)
{
    toStandardError([&](std::ostream& s) {
        s << "[mpci_register] "
          << (error != nullptr ? error->what() : "unknown error") << std::endl;
    });
}

void reportNoController()
{
    std::printf("[%s] No ctrl found!\n", "mpci_register");
}

void reportSendFailed()
{
    std::printf("Failed VTQ_sendPCIeCmd\n");
}

void reportAnswerFailure(unsigned eid, unsigned tag, std::string_view answer)
{
    toStandardError([&](std::ostream& s) {
        s << "[mpci_respond] EID " << eid << " tag " << tag << ": " << answer
          << std::endl;
    });
}

} // namespace mpci
