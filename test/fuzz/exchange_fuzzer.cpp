// SPDX-License-Identifier: Apache-2.0
// Fuzzes the payload exchange's reply handling: the mocked call answers with
// real sd-bus messages, and the input chooses the request, the capacity,
// whether the request can be made and the call succeeds, and the reply's
// shape, size and bytes, both for one VTQ_sendPCIeCmd and for mpci_send_msg
// with its retries. Responses land whole in the caller's buffer when they
// fit; nothing else is ever written.
#include "mpci.h"

#include "fuzz_input.hpp"
#include "mocked_bus.hpp"
#include "quiet_streams.hpp"

#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <sdbusplus/test/sdbus_mock.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace mpci::fuzz
{
namespace
{

using ::testing::_;
using ::testing::NiceMock;

constexpr uint8_t sentinel = 0x5A;

// Response bytes beyond what the input holds are made of this pattern.
constexpr size_t responseMax = (1u << 20) + 16;
const uint8_t* responsePattern()
{
    static const auto* pattern = [] {
        auto* p = new uint8_t[responseMax];
        for (size_t i = 0; i < responseMax; ++i)
        {
            p[i] = static_cast<uint8_t>(i * 7 + 3);
        }
        return p;
    }();
    return pattern;
}

// A connection that never talks to anyone, so that requests and replies
// are real sd-bus messages: the exchange appends to and reads them with
// sd-bus itself.
sd_bus* messageBus()
{
    static sd_bus* bus = [] {
        int fds[2];
        sd_bus* b = nullptr;
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0 ||
            sd_bus_new(&b) < 0 || sd_bus_set_fd(b, fds[0], fds[0]) < 0 ||
            sd_bus_start(b) < 0)
        {
            std::abort();
        }
        return b;
    }();
    return bus;
}

struct Script
{
    FuzzInput* in = nullptr;
    uint32_t capacity = 0; // what the caller offers, as sent
    unsigned calls = 0;    // sd_bus_call made
    uint64_t cookie = 0;
    std::vector<uint8_t> request;
    uint8_t eid = 0;
    uint16_t methodParam = 0;    // what the third argument must be
    std::vector<uint8_t> answer; // the bytes of the last reply
    bool answered = false;       // whether that reply starts with them
};
Script script;

size_t responseSize(FuzzInput& in)
{
    switch (in.byte() % 4)
    {
        case 0:
            return in.byte();
        case 1: // at the capacity, give or take two
            return static_cast<size_t>(std::max<int64_t>(
                0, int64_t{script.capacity} + in.byte() % 5 - 2));
        case 2: // at the largest response, give or take two
            return 65533 + in.byte() % 5;
        default:
            return in.byte() == 0xFF ? responseMax : in.number16();
    }
}

void seal(sd_bus_message* m)
{
    if (sd_bus_message_seal(m, ++script.cookie, 0) < 0 ||
        sd_bus_message_rewind(m, 1) < 0)
    {
        std::abort();
    }
}

// The request went out as (y eid, ay request, q methodParam), whole, on
// every attempt.
void checkRequest(sd_bus_message* m)
{
    seal(m);
    uint8_t eid = 0;
    const void* data = nullptr;
    size_t size = 0;
    uint16_t param = 0;
    if (sd_bus_message_read_basic(m, 'y', &eid) <= 0 ||
        sd_bus_message_read_array(m, 'y', &data, &size) < 0 ||
        sd_bus_message_read_basic(m, 'q', &param) <= 0 ||
        sd_bus_message_at_end(m, 1) <= 0 || eid != script.eid ||
        param != script.methodParam || size != script.request.size() ||
        (size != 0 && std::memcmp(data, script.request.data(), size) != 0))
    {
        std::abort();
    }
}

// A reply of the input's choosing: mostly the byte array, of any size,
// sometimes with more after it; now and then a body of another shape.
sd_bus_message* makeReply(FuzzInput& in)
{
    sd_bus_message* m = nullptr;
    if (sd_bus_message_new_signal(messageBus(), &m, "/r", "x.Reply", "R") < 0)
    {
        std::abort();
    }
    const uint8_t shape = in.byte() % 8;
    script.answered = shape <= 1;
    script.answer.clear();
    if (script.answered)
    {
        const size_t n = responseSize(in);
        const auto head = in.bytes(n);
        script.answer.assign(responsePattern(), responsePattern() + n);
        std::copy(head.begin(), head.end(), script.answer.begin());
        sd_bus_message_append_array(m, 'y', script.answer.data(), n);
        if (shape == 1)
        {
            sd_bus_message_append(m, "us", 7u, "more");
        }
    }
    else if (shape == 2)
    {
        sd_bus_message_append(m, "s", "7e00");
    }
    else if (shape == 3)
    {
        sd_bus_message_append(m, "au", 2, 1u, 2u);
    }
    else if (shape == 4)
    {
        sd_bus_message_append(m, "v", "ay", 1, 0x7e);
    }
    else if (shape == 5)
    {
        sd_bus_message_append(m, "aay", 1, 1, 0x7e);
    }
    else if (shape == 6)
    {
        sd_bus_message_append(m, "y", 0x7e);
    }
    seal(m);
    return m;
}

void answerWithTheScript(NiceMock<sdbusplus::SdBusMock>& mock)
{
    mpci::test::useRealErrors(mock);

    ON_CALL(mock, sd_bus_message_new_method_call)
        .WillByDefault(
            [](sd_bus*, sd_bus_message** m, const char* destination,
               const char* path, const char* interface, const char* member) {
        *m = nullptr;
        if (script.in->fails())
        {
            return -ENOMEM;
        }
        return ::sd_bus_message_new_method_call(messageBus(), m, destination,
                                                path, interface, member);
        });
    ON_CALL(mock, sd_bus_message_append_basic)
        .WillByDefault([](sd_bus_message* m, char type, const void* p) {
            return ::sd_bus_message_append_basic(m, type, p);
        });
    ON_CALL(mock, sd_bus_call)
        .WillByDefault([](sd_bus*, sd_bus_message* m, uint64_t,
                          sd_bus_error* error, sd_bus_message** reply) {
            *reply = nullptr;
            ++script.calls;
            script.answered = false;
            checkRequest(m);
            if (script.in->fails())
            {
                return ::sd_bus_error_set_errno(error, EIO);
            }
            *reply = makeReply(*script.in);
            return 1;
        });
}

NiceMock<sdbusplus::SdBusMock>& mock()
{
    return mpci::test::lastingMock(answerWithTheScript);
}

// The response buffer: exactly `size` bytes on the heap, so a write past
// them is an overflow, and each byte first holds the sentinel.
std::unique_ptr<uint8_t[]> responseBuffer(size_t size)
{
    auto buffer = std::make_unique<uint8_t[]>(std::max<size_t>(size, 1));
    std::memset(buffer.get(), sentinel, size);
    return buffer;
}

bool untouchedFrom(const uint8_t* buffer, size_t from, size_t size)
{
    return std::all_of(buffer + from, buffer + size,
                       [](uint8_t b) { return b == sentinel; });
}

void oneExchange(FuzzInput& in)
{
    script.capacity = in.number16();
    script.request = in.bytes(4096);
    auto buffer = responseBuffer(script.capacity);

    VTQPCIeCmd cmd{};
    cmd.reservedA = in.byte();
    cmd.eid = in.byte();
    cmd.reservedB = in.number16();
    cmd.reqLen = static_cast<uint16_t>(script.request.size());
    cmd.reqData = script.request.empty() ? nullptr : script.request.data();
    cmd.respLen = static_cast<uint16_t>(script.capacity);
    cmd.respData = buffer.get();
    cmd.methodParam = in.number16();
    script.eid = cmd.eid;
    script.methodParam = cmd.methodParam;
    const VTQPCIeCmd before = cmd;

    int result = 0;
    try
    {
        result = VTQ_sendPCIeCmd(&cmd);
    }
    catch (const std::bad_alloc&)
    {
        return; // memory exhaustion is the caller's to handle
    }
    const bool same =
        cmd.reservedA == before.reservedA && cmd.eid == before.eid &&
        cmd.reservedB == before.reservedB && cmd.reqLen == before.reqLen &&
        cmd.reqData == before.reqData && cmd.respData == before.respData &&
        cmd.methodParam == before.methodParam;
    if (!same)
    {
        std::abort();
    }
    if (result == 0)
    {
        const size_t n = script.answer.size();
        if (!script.answered || n > script.capacity || cmd.respLen != n ||
            !std::equal(script.answer.begin(), script.answer.end(),
                        buffer.get()) ||
            !untouchedFrom(buffer.get(), n, script.capacity))
        {
            std::abort();
        }
    }
    else if (result != -1 || cmd.respLen != before.respLen ||
             !untouchedFrom(buffer.get(), 0, script.capacity))
    {
        std::abort();
    }
}

struct Received
{
    unsigned count = 0;
    const uint8_t* data = nullptr;
    uint32_t len = 0;
};
Received received;

int onReceive(uint8_t, uint8_t* data, uint32_t len, uint32_t a, uint32_t b)
{
    if (a != 0 || b != 0)
    {
        std::abort();
    }
    ++received.count;
    received.data = data;
    received.len = len;
    return 0;
}

void oneSend(FuzzInput& in)
{
    const uint8_t shape = in.byte();
    const bool nullBuffer = shape == 0xFF;
    // Now and then a request length over the limit, with a one-byte
    // buffer behind it: it must be refused before anything reads it.
    const bool tooLong = shape == 0xFE;
    script.request = in.bytes(4096);
    uint32_t capacity = in.byte() < 0xF0 ? in.number16() : in.number32();
    script.capacity = std::min(capacity, MPCI_MAX_PAYLOAD);
    const uint32_t attempts = in.byte();
    auto buffer = responseBuffer(script.capacity);
    const uint8_t oneByte = 0;
    const uint8_t* reqData =
        script.request.empty() ? nullptr : script.request.data();
    uint32_t reqLen = static_cast<uint32_t>(script.request.size());
    if (tooLong)
    {
        reqData = &oneByte;
        reqLen = MPCI_MAX_PAYLOAD + 1 + in.number16();
    }

    received = {};
    MCTP_RecvReq = onReceive;
    uint32_t len = capacity;
    script.eid = in.byte();
    script.methodParam = MPCI_RESPONSE_TIMEOUT_MS;
    const int result =
        mpci_send_msg(script.eid, reqData, reqLen,
                      nullBuffer ? nullptr : buffer.get(), &len, attempts);

    if (nullBuffer || tooLong)
    {
        if (result != MPCI_SEND_FAILED || script.calls != 0 ||
            len != (nullBuffer ? capacity : 0) || received.count != 0)
        {
            std::abort();
        }
        return;
    }
    if (script.calls > std::max(1u, attempts))
    {
        std::abort();
    }
    if (result == MPCI_OK)
    {
        const size_t n = script.answer.size();
        if (!script.answered || len != n || n > script.capacity ||
            !std::equal(script.answer.begin(), script.answer.end(),
                        buffer.get()) ||
            !untouchedFrom(buffer.get(), n, script.capacity) ||
            received.count != (n != 0 ? 1u : 0u) ||
            (n != 0 && (received.data != buffer.get() || received.len != n)))
        {
            std::abort();
        }
    }
    else if (result != MPCI_SEND_FAILED || len != 0 || received.count != 0)
    {
        std::abort();
    }
}

} // namespace
} // namespace mpci::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    mpci::fuzz::discardCerr();
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
    {
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace mpci::fuzz;
    FuzzInput in(data, size);
    script = {};
    script.in = &in;
    ::bus =
        std::make_unique<sdbusplus::bus_t>(sdbusplus::get_mocked_new(&mock()));
    if (in.byte() % 2 == 0)
    {
        oneExchange(in);
    }
    else
    {
        oneSend(in);
    }
    ::bus.reset();
    MCTP_RecvReq = nullptr;
    script = {};
    return 0;
}
