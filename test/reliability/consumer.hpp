// SPDX-License-Identifier: Apache-2.0
// The consumer's side of the fault tests: registrations and sends as a BMC
// process makes them, with what they printed and what the callbacks saw.
#pragma once

#include "mpci.h"

#include "board.hpp"
#include "captured_send.hpp"
#include "library.hpp"
#include "output_capture.hpp"
#include "private_bus.hpp"
#include "simulator.hpp"
#include "text_lines.hpp"

#include <signal.h>
#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace mpci::test
{

inline constexpr uint16_t vendor = 0x1000;
inline constexpr unsigned rxc430 = 0x10E2;
inline constexpr unsigned rxc540 = 0x0017;
inline const std::string noCtrlLine = "[mpci_register] No ctrl found!\n";

// EIDs 8 and 9, an RXC430 and an RXC540 of `vendor`, both echoing.
inline Board twoControllers()
{
    Board board;
    board.endpoint(8, vendor, 3, 0, 0);
    board.endpoint(9, vendor, 4, 0, 0);
    board.device("card0", vendor, rxc430, 3, 0);
    board.device("card1", vendor, rxc540, 4, 0);
    board.mctpEndpoint(8, {{"default", {{"echo", true}}}});
    board.mctpEndpoint(9, {{"default", {{"echo", true}}}});
    return board;
}

// What the consumer's callbacks saw, since the last clearCallbacks().
struct Callbacks
{
    std::vector<std::vector<uint8_t>> eidTables; // EIDs of each ctrlFound
    std::vector<std::vector<uint8_t>> responses; // each recvReq's bytes
};
inline Callbacks seen;

inline void clearCallbacks()
{
    seen = {};
}

inline int onFound(uint8_t count, EidEntry* table)
{
    std::vector<uint8_t> eids;
    for (uint8_t i = 0; i < count; ++i)
    {
        eids.push_back(table[i].eid);
    }
    seen.eidTables.push_back(eids);
    return 0;
}

inline int onReceive(uint8_t, uint8_t* data, uint32_t len, uint32_t, uint32_t)
{
    seen.responses.emplace_back(data, data + len);
    return 0;
}

// A test with the library connected to the test bus and the callbacks above
// cleared and installed; `sim` is the test's simulator.
class ConsumerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        clearCallbacks();
        MCTP_RecvReq = onReceive;
        connectLibrary();
    }

    std::optional<Simulator> sim;
};

struct Registered
{
    int result;
    std::string out;
    std::string err;
};

inline Registered registerConsumer(uint16_t vendorId = vendor)
{
    OutputCapture capture;
    const int result = mpci_register(vendorId, 0, onFound, onReceive);
    auto [out, err] = capture.finish();
    return {result, out, err};
}

// SIGSTOP: the process keeps its names but answers nothing until SIGCONT.
class Hang
{
  public:
    explicit Hang(pid_t pid) : pid(pid)
    {
        ::kill(pid, SIGSTOP);
    }
    ~Hang()
    {
        resume();
    }
    Hang(const Hang&) = delete;
    Hang& operator=(const Hang&) = delete;

    void resume()
    {
        if (pid > 0)
        {
            ::kill(pid, SIGCONT);
            pid = -1;
        }
    }

  private:
    pid_t pid;
};

} // namespace mpci::test
