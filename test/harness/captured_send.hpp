// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "mpci.h"

#include "output_capture.hpp"
#include "private_bus.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mpci::test
{

// What a response buffer holds before the send: a byte the library never
// writes shows as this.
inline constexpr uint8_t fill = 0xEE;

// What each failed attempt prints on standard output.
inline const std::string failedLine = "Failed VTQ_sendPCIeCmd\n";

// The line of an exchange whose call sd-bus gave up on or the bus refused.
inline std::string callFailed(const std::string& error)
{
    return "D-Bus method call failed: sd_bus_call: " + error;
}

// The bus's error when no MCTP daemon is on it, in the test bus's words.
inline const std::string mctpUnknown =
    "org.freedesktop.DBus.Error.ServiceUnknown: " +
    busErrorText("org.freedesktop.DBus.Error.ServiceUnknown",
                 "xyz.openbmc_project.MCTP_PCIe");

// One blocking send as the caller saw it.
struct Sent
{
    int result = 0;
    uint32_t respLen = 0;
    std::vector<uint8_t> buffer; // one byte past what may be written
    std::string out;
    std::string err;

    // The response as the caller sees it: the first respLen bytes.
    std::vector<uint8_t> response() const
    {
        return {buffer.begin(),
                buffer.begin() + static_cast<std::ptrdiff_t>(
                                     std::min<size_t>(respLen, buffer.size()))};
    }
};

// mpci_send_msg with standard output and error captured. The buffer, filled
// with `fill`, has room for the capacity, or for the most the library writes
// (MPCI_MAX_PAYLOAD) when the capacity is larger, plus one byte; or
// `bufferSize` bytes when that is given.
inline Sent sendTo(uint8_t eid, const std::vector<uint8_t>& request,
                   uint32_t attempts, uint32_t capacity = 64,
                   size_t bufferSize = 0)
{
    Sent s{};
    s.buffer.assign(bufferSize != 0
                        ? bufferSize
                        : std::min(capacity, MPCI_MAX_PAYLOAD) + size_t{1},
                    fill);
    s.respLen = capacity;
    OutputCapture capture;
    s.result = mpci_send_msg(eid, request.empty() ? nullptr : request.data(),
                             static_cast<uint32_t>(request.size()),
                             s.buffer.data(), &s.respLen, attempts);
    auto [out, err] = capture.finish();
    s.out = out;
    s.err = err;
    return s;
}

} // namespace mpci::test
