// SPDX-License-Identifier: Apache-2.0
// Fuzzes the library's signal handlers: the listening's
// MessageReceivedSignal and the watch's InterfacesAdded,
// InterfacesRemoved, PropertiesChanged and NameOwnerChanged. The input
// chooses the member, the sender (the services' owner or another client),
// the signature and the body; the signal goes over a private bus to the
// library's connection, which is processed until it was dispatched. A message
// is delivered only when it is one the filter lets through, with its own bytes;
// nothing else crashes, leaks or reads out of bounds.
#include "mpci.h"

#include "fuzz_input.hpp"
#include "library.hpp"
#include "private_bus.hpp"

#include <poll.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mpci::fuzz
{
namespace
{

constexpr const char* mctpService = "xyz.openbmc_project.MCTP_PCIe";
constexpr const char* smbiosService = "xyz.openbmc_project.Smbios.MDR_V2";

// The bus, a connection that owns the services' names, and the library's
// connection listening and watching; made once.
struct Rig
{
    std::unique_ptr<test::PrivateBus> bus;
    // Owns the services' names; and another client, for look-alikes.
    sd_bus* services = nullptr;
    sd_bus* other = nullptr;
    sd_bus* conn = nullptr;
    // Markers seen on the library's connection.
    unsigned markers = 0;
};

int onMarker(sd_bus_message* /*m*/, void* userdata, sd_bus_error* /*error*/)
{
    ++*static_cast<unsigned*>(userdata);
    return 0;
}

struct Delivered
{
    std::vector<uint8_t> bytes;
    uint8_t tag = 0;
};
std::vector<Delivered> delivered;

void onMessage(void* /*context*/, const MpciMessage* message)
{
    delivered.push_back(
        {std::vector<uint8_t>(message->data, message->data + message->len),
         message->tag});
}

void onChanged(void*, const MpciControllerChange*, uint32_t, uint8_t, EidEntry*)
{}

Rig& rig()
{
    static Rig made = [] {
        Rig r;
        r.bus = std::make_unique<test::PrivateBus>(test::BusKind::dbusDaemon);
        ::setenv("DBUS_STARTER_BUS_TYPE", "system", 1);
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", r.bus->address().c_str(), 1);
        if (sd_bus_open_system(&r.services) < 0 ||
            sd_bus_open_system(&r.other) < 0 ||
            sd_bus_request_name(r.services, mctpService, 0) < 0 ||
            sd_bus_request_name(r.services, smbiosService, 0) < 0)
        {
            std::abort();
        }
        test::connectLibrary();
        r.conn = test::libraryBus();
        // A host's own rule without a sender on the shared connection: the
        // bus routes every client's look-alikes to it.
        if (sd_bus_add_match(r.conn, nullptr,
                             "type='signal',interface='org.mpci.Fuzz',"
                             "member='Marker'",
                             onMarker, &r.markers) < 0 ||
            sd_bus_add_match(r.conn, nullptr, "type='signal'", nullptr,
                             nullptr) < 0)
        {
            std::abort();
        }
        // A settle time no input outlasts: no re-discovery ever starts.
        if (mpci_listen(onMessage, nullptr) != 0 ||
            mpci_watch(600000, onChanged, nullptr) != 0)
        {
            std::abort();
        }
        return r;
    }();
    return made;
}

constexpr std::string_view basicTypes = "ybnqiuxtdsog";

// The length of the complete type `sig` starts with, as D-Bus defines it
// (no empty structure, a dictionary entry only as an array's element, a
// basic type as its key); 0 when it starts with none. The bus disconnects
// a client that sends a message of an invalid signature, which sd-bus
// does not always refuse itself.
size_t completeType(std::string_view sig, bool arrayElement = false,
                    int depth = 0)
{
    if (sig.empty() || depth > 8)
    {
        return 0;
    }
    const char c = sig.front();
    if (basicTypes.find(c) != std::string_view::npos || c == 'v')
    {
        return 1;
    }
    if (c == 'a')
    {
        const size_t element = completeType(sig.substr(1), true, depth + 1);
        return element == 0 ? 0 : 1 + element;
    }
    if (c == '(' || (c == '{' && arrayElement))
    {
        const char close = c == '(' ? ')' : '}';
        size_t at = 1;
        unsigned members = 0;
        while (at < sig.size() && sig[at] != close)
        {
            if (c == '{' && members == 0 &&
                basicTypes.find(sig[at]) == std::string_view::npos)
            {
                return 0;
            }
            const size_t one = completeType(sig.substr(at), false, depth + 1);
            if (one == 0)
            {
                return 0;
            }
            at += one;
            ++members;
        }
        const bool fits = c == '(' ? members > 0 : members == 2;
        return at < sig.size() && fits ? at + 1 : 0;
    }
    return 0;
}

// Appends one complete type from `sig` (advancing it, which completeType
// checked) with values from the input; a negative errno when sd-bus
// refuses.
int appendType(sd_bus_message* m, const char*& sig, FuzzInput& in)
{
    const char c = *sig++;
    switch (c)
    {
        case 'y':
        {
            const uint8_t v = in.byte();
            return sd_bus_message_append_basic(m, c, &v);
        }
        case 'b':
        {
            const int v = in.byte() & 1;
            return sd_bus_message_append_basic(m, c, &v);
        }
        case 'n':
        case 'q':
        {
            const uint16_t v = in.number16();
            return sd_bus_message_append_basic(m, c, &v);
        }
        case 'i':
        case 'u':
        {
            const uint32_t v = in.number32();
            return sd_bus_message_append_basic(m, c, &v);
        }
        case 'x':
        case 't':
        case 'd':
        {
            const uint64_t v = in.number32() | uint64_t{in.number32()} << 32;
            return sd_bus_message_append_basic(m, c, &v);
        }
        case 's':
        case 'o':
        case 'g':
        {
            std::string v = in.text(64);
            if (c == 'o')
            {
                v = in.byte() % 2 == 0
                        ? "/xyz/openbmc_project/mctp/device/" +
                              std::to_string(in.byte())
                        : "/xyz/openbmc_project/inventory/system/board/"
                          "MainBoard/c";
            }
            return sd_bus_message_append_basic(m, c, v.c_str());
        }
        case 'a':
        {
            const std::string contents(sig, completeType(sig, true));
            sig += contents.size();
            if (contents == "y")
            {
                const auto bytes = in.bytes(512);
                return sd_bus_message_append_array(m, 'y', bytes.data(),
                                                   bytes.size());
            }
            int r = sd_bus_message_open_container(m, 'a', contents.c_str());
            const unsigned count = in.byte() % 4;
            for (unsigned i = 0; r >= 0 && i < count; ++i)
            {
                const char* each = contents.c_str();
                r = appendType(m, each, in);
            }
            return r < 0 ? r : sd_bus_message_close_container(m);
        }
        case '(':
        case '{':
        {
            // The whole type less its brackets.
            const size_t length = completeType(sig - 1, true);
            const std::string contents(sig, length - 2);
            sig += length - 1;
            int r = sd_bus_message_open_container(m, c == '(' ? 'r' : 'e',
                                                  contents.c_str());
            const char* inner = contents.c_str();
            while (r >= 0 && *inner != '\0')
            {
                r = appendType(m, inner, in);
            }
            return r < 0 ? r : sd_bus_message_close_container(m);
        }
        case 'v':
        {
            const char* types[] = {"s", "y", "u", "ay"};
            const char* type = types[in.byte() % 4];
            int r = sd_bus_message_open_container(m, 'v', type);
            const char* inner = type;
            if (r >= 0)
            {
                r = appendType(m, inner, in);
            }
            return r < 0 ? r : sd_bus_message_close_container(m);
        }
        default:
            return -EINVAL;
    }
}

struct Shape
{
    const char* path;
    const char* interface;
    const char* member;
    const char* signature;
};

// The signals the handlers take, each with its true signature; the input
// may give another.
const Shape shapes[] = {
    {"/xyz/openbmc_project/mctp", "xyz.openbmc_project.MCTP.Base",
     "MessageReceivedSignal", "yyybay"},
    {"/xyz/openbmc_project/mctp", "org.freedesktop.DBus.ObjectManager",
     "InterfacesAdded", "oa{sa{sv}}"},
    {"/xyz/openbmc_project/mctp", "org.freedesktop.DBus.ObjectManager",
     "InterfacesRemoved", "oas"},
    {"/xyz/openbmc_project/mctp/device/8", "org.freedesktop.DBus.Properties",
     "PropertiesChanged", "sa{sv}as"},
    {"/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
     "sss"},
};

// Whether the filter lets a MessageReceivedSignal with these values
// through, for the vendor the library listens for (0: no registration
// chose one).
bool deliverable(uint8_t type, uint8_t tag, const std::vector<uint8_t>& p)
{
    return type == 0x7e && tag <= 7 && p.size() >= 3 && p[0] == 0x7e &&
           p[1] == 0 && p[2] == 0;
}

// Sends `m` from `from`, then a marker from the same connection, and
// processes the library's connection until the marker came: the bus keeps
// one sender's messages in order, so the signal was read and dispatched.
void sendAndProcess(Rig& r, sd_bus* from, sd_bus_message* m)
{
    const unsigned before = r.markers;
    if (sd_bus_send(from, m, nullptr) < 0 ||
        sd_bus_emit_signal(from, "/org/mpci/Fuzz", "org.mpci.Fuzz", "Marker",
                           "") < 0 ||
        sd_bus_flush(from) < 0)
    {
        std::abort();
    }
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (r.markers == before)
    {
        if (std::chrono::steady_clock::now() > end)
        {
            std::fprintf(stderr, "signal fuzzer: the marker never came\n");
            std::abort();
        }
        if (mpci_process() == 0)
        {
            pollfd p{mpci_get_fd(), static_cast<short>(mpci_get_events()), 0};
            ::poll(&p, 1, 1000);
        }
    }
}

} // namespace
} // namespace mpci::fuzz

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    mpci::fuzz::rig();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace mpci::fuzz;
    Rig& r = rig();
    FuzzInput in(data, size);
    const Shape& shape = shapes[in.byte() % std::size(shapes)];
    const bool fromOwner = in.byte() % 2 == 0;
    sd_bus* const from = fromOwner ? r.services : r.other;
    // Mostly the true signature, else whatever the input says.
    const std::string signature =
        in.byte() < 0xc0 ? shape.signature : in.text(16);

    sd_bus_message* m = nullptr;
    if (sd_bus_message_new_signal(from, &m, shape.path, shape.interface,
                                  shape.member) < 0)
    {
        return 0;
    }
    std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> owned(
        m, sd_bus_message_unref);
    // The MessageReceivedSignal's values, as appended, for the check.
    uint8_t type = 0;
    uint8_t tag = 0;
    std::vector<uint8_t> payload;
    const bool isMessage =
        std::strcmp(shape.member, "MessageReceivedSignal") == 0 &&
        signature == "yyybay";
    if (isMessage)
    {
        type = in.byte() < 0x20 ? in.byte() : 0x7e;
        const uint8_t eid = in.byte();
        tag = in.byte() < 0x20 ? in.byte() : in.byte() % 8;
        const int owner = in.byte() & 1;
        payload = in.bytes(600);
        if (in.byte() < 0xc0 && payload.size() >= 3)
        {
            payload[0] = type;
            payload[1] = 0;
            payload[2] = 0;
        }
        if (sd_bus_message_append(m, "yyyb", type, eid, tag, owner) < 0 ||
            sd_bus_message_append_array(m, 'y', payload.data(),
                                        payload.size()) < 0)
        {
            return 0;
        }
    }
    else
    {
        // Only signatures the bus takes: see completeType.
        std::string_view rest(signature.c_str());
        while (!rest.empty())
        {
            const size_t one = completeType(rest);
            if (one == 0)
            {
                return 0;
            }
            rest.remove_prefix(one);
        }
        if (std::string_view(signature.c_str()).size() > 255)
        {
            return 0;
        }
        const char* sig = signature.c_str();
        while (*sig != '\0')
        {
            if (appendType(m, sig, in) < 0)
            {
                return 0;
            }
        }
    }
    delivered.clear();
    sendAndProcess(r, from, m);
    const bool expected = isMessage && fromOwner &&
                          deliverable(type, tag, payload);
    if (delivered.size() != (expected ? 1u : 0u) ||
        (expected &&
         (delivered[0].bytes != payload || delivered[0].tag != tag)))
    {
        std::abort();
    }
    return 0;
}
