// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "board.hpp"

#include <cstdint>
#include <string>

namespace mpci::bench
{

inline constexpr std::uint16_t vendor = 0x1000;
// The endpoint the round trips go to; the simulator echoes its requests.
inline constexpr std::uint8_t echoEid = 8;
// The supported models the boards cycle through.
inline constexpr unsigned models[] = {0x0017, 0x005d, 0x00e6, 0x10e2, 0x10e6};
inline constexpr int tableSize = 5;

// What mpci_register finds before the round trips: one controller at the
// echoing endpoint.
inline nlohmann::json sendBoard()
{
    test::Board board;
    board.endpoint(echoEid, vendor, 3, 0, 0)
        .device("pcie_card1", vendor, 0x10e2, 3, 0)
        .mctpEndpoint(echoEid, {{"default", {{"echo", true}}}});
    return board.fixture;
}

// A board of `count` endpoints and as many inventory devices, all of the
// vendor and of supported models, so that discovery makes every call it
// can: four property reads per endpoint and per device. Only the first five
// devices sit at an endpoint's PCIe location; the others fill no record, so
// the table never overflows and discovery prints nothing.
inline nlohmann::json discoveryBoard(int count)
{
    test::Board board;
    for (int i = 0; i < count; ++i)
    {
        const int bus = 1 + i / 32;
        const int device = i % 32;
        board.endpoint(i + 1, vendor, bus, device, 0);
    }
    for (int i = 0; i < count; ++i)
    {
        const int device = i % 32;
        // Buses from 0x80 up carry no endpoint.
        const int bus = i < tableSize ? 1 + i / 32 : 0x80 + i / 32;
        board.device("pcie_card" + std::to_string(i + 1), vendor,
                     models[i % std::size(models)], bus, device << 3);
    }
    return board.fixture;
}

// The endpoints of the round benchmarks: five controllers that answer
// after a fixed delay, as a slow controller does, each echoing its request.
inline constexpr std::uint8_t roundEids[] = {8, 9, 10, 11, 12};
inline constexpr int roundDelayMs = 10;

inline nlohmann::json roundBoard()
{
    test::Board board;
    for (const std::uint8_t eid : roundEids)
    {
        board.mctpEndpoint(
            eid, {{"default", {{"echo", true}, {"delayMs", roundDelayMs}}}});
    }
    return board.fixture;
}

} // namespace mpci::bench
