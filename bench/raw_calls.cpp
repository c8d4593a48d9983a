// SPDX-License-Identifier: Apache-2.0
#include "raw_calls.hpp"

#include "bmc_names.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace mpci::bench
{

namespace
{

// Sends D-Bus method calls through sd-bus and reads the replies by hand, either to pass one
// payload to an endpoint or to build a table of controllers. Both payload functions share one
// request builder and differ in whether they block for the reply. Discovery runs in two passes:
// the first maps PCIe locations to EIDs, the second looks up inventory devices in that map. The
// helpers carry a result `r` from step to step, so the first negative errno skips the remaining
// steps and reaches the caller.
constexpr std::uint16_t responseTimeoutMs = MPCI_RESPONSE_TIMEOUT_MS;

// Owns the messages and error of one call.
struct Call
{
    sd_bus_message* request = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error{}; // SD_BUS_ERROR_NULL is a C compound literal

    Call() = default;
    // A copy would drop the same references twice, since the destructor unreferences both
    // messages.
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call()
    {
        // All three releases accept the initial empty state, so a call that failed halfway is
        // cleaned up the same way.
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        sd_bus_message_unref(request);
    }
};

// Appends to `paths`, so entries read before a failure stay there. Success is any non-negative
// value, not necessarily 0.
int subtreePaths(sd_bus* bus, const char* subtree, const char* interface,
                 std::vector<std::string>& paths)
{
    Call call;
    int r = sd_bus_message_new_method_call(
        bus, &call.request, bmc::mapperService, bmc::mapperPath,
        bmc::mapperInterface, bmc::subTreePathsMethod);
    if (r >= 0)
    {
        // The variadic arguments follow the signature: `i` takes the 0, and `as` takes a count,
        // here 1, followed by that many strings.
        r = sd_bus_message_append(call.request, "sias", subtree, 0, 1,
                                  interface);
    }
    if (r >= 0)
    {
        r = sd_bus_call(bus, call.request, 0, &call.error, &call.reply);
    }
    if (r >= 0)
    {
        r = sd_bus_message_enter_container(call.reply, 'a', "s");
    }
    const char* path = nullptr;
    // The read returns 1 for each element and 0 at the end of the array, which ends the loop
    // without counting as an error.
    while (r >= 0 &&
           (r = sd_bus_message_read_basic(call.reply, 's', &path)) > 0)
    {
        // `path` points into the reply, so the string must be copied before `call` releases it.
        paths.emplace_back(path);
    }
    if (r >= 0)
    {
        r = sd_bus_message_exit_container(call.reply);
    }
    return r;
}

// Properties.Get of a `s` (type 's') or `y` (type 'y') property; `out`
// points into `call`'s reply.
int getProperty(Call& call, sd_bus* bus, const char* service, const char* path,
                const char* interface, const char* property, char type,
                void* out)
{
    int r = sd_bus_message_new_method_call(
        bus, &call.request, service, path, bmc::propertiesInterface,
        bmc::getMethod);
    if (r >= 0)
    {
        r = sd_bus_message_append(call.request, "ss", interface, property);
    }
    if (r >= 0)
    {
        r = sd_bus_call(bus, call.request, 0, &call.error, &call.reply);
    }
    if (r >= 0)
    {
        // Entering a variant takes its content signature as a string, hence the one-character
        // array. A property of another type makes this step fail instead of being misread.
        const char contents[] = {type, '\0'};
        r = sd_bus_message_enter_container(call.reply, 'v', contents);
    }
    if (r >= 0)
    {
        r = sd_bus_message_read_basic(call.reply, type, out);
    }
    return r;
}

// Reads a hexadecimal text property as a number; -1 when empty.
int getHex(sd_bus* bus, const char* service, const char* path,
           const char* interface, const char* property, long& value)
{
    // Must outlive the parsing below, because `text` points into its reply.
    Call call;
    const char* text = nullptr;
    int r =
        getProperty(call, bus, service, path, interface, property, 's', &text);
    if (r >= 0)
    {
        // Base 16 accepts an optional 0x prefix, so "0x1000" gives 4096. Text without leading hex
        // digits gives 0, not an error.
        value = *text == '\0' ? -1 : std::strtol(text, nullptr, 16);
    }
    return r;
}

int getByte(sd_bus* bus, const char* service, const char* path,
            const char* interface, const char* property, std::uint8_t& value)
{
    Call call;
    // A byte is copied into `value`, so the reply may be released on return.
    return getProperty(call, bus, service, path, interface, property, 'y',
                       &value);
}

bool supported(long deviceId)
{
    // Switching on the full `long` keeps a value wider than 16 bits from being cut down to a
    // listed ID.
    switch (deviceId)
    {
        case 0x0017:
        case 0x005d:
        case 0x00e6:
        case 0x10e2:
        case 0x10e6:
            return true;
        default:
            return false;
    }
}

// The SendReceiveMctpMessagePayload request, (yayq).
int newExchange(sd_bus* bus, Call& call, std::uint8_t eid,
                const std::uint8_t* request, std::size_t length)
{
    int r = sd_bus_message_new_method_call(
        bus, &call.request, bmc::mctpService, bmc::mctpPath, bmc::mctpInterface,
        bmc::payloadMethod);
    if (r >= 0)
    {
        r = sd_bus_message_append_basic(call.request, 'y', &eid);
    }
    if (r >= 0)
    {
        // Copies the bytes into the message, so the caller's buffer is no longer needed once this
        // returns, even for an asynchronous send.
        r = sd_bus_message_append_array(call.request, 'y', request, length);
    }
    if (r >= 0)
    {
        r = sd_bus_message_append_basic(call.request, 'q', &responseTimeoutMs);
    }
    return r;
}

} // namespace

int rawExchange(sd_bus* bus, std::uint8_t eid, const std::uint8_t* request,
                std::size_t length, std::uint8_t* response,
                std::size_t capacity)
{
    Call call;
    int r = newExchange(bus, call, eid, request, length);
    if (r >= 0)
    {
        // The 0 selects sd-bus's default timeout for the D-Bus call, which is separate from the
        // timeout sent in the request.
        r = sd_bus_call(bus, call.request, 0, &call.error, &call.reply);
    }
    const void* data = nullptr;
    std::size_t size = 0;
    if (r >= 0)
    {
        r = sd_bus_message_read_array(call.reply, 'y', &data, &size);
    }
    if (r < 0)
    {
        return r;
    }
    if (size > capacity)
    {
        // Checked before copying, so an oversized response leaves the caller's buffer untouched
        // rather than truncated.
        return -EMSGSIZE;
    }
    // The caller's buffer, as mpci_send_msg fills it: the reply's own
    // bytes go when it is released.
    if (size != 0)
    {
        std::memcpy(response, data, size);
    }
    return static_cast<int>(size);
}

int rawStartExchange(sd_bus* bus, std::uint8_t eid, const std::uint8_t* request,
                     std::size_t length, sd_bus_message_handler_t onReply,
                     void* userdata)
{
    Call call;
    const int r = newExchange(bus, call, eid, request, length);
    // sd-bus keeps its own reference to the request, so `call` may drop its one on return.
    // `userdata` must stay valid until `onReply` has run.
    return r < 0 ? r
                 : sd_bus_call_async(bus, nullptr, call.request, onReply,
                                     userdata, 0);
}

namespace
{

// The endpoints of the vendor, each at its PCIe location: EID + 1 in
// `eidByBdf`. Returns 0 or a negative errno.
int readEndpoints(sd_bus* bus, std::uint16_t vendorId,
                  std::vector<std::uint16_t>& eidByBdf)
{
    std::vector<std::string> paths;
    int r =
        subtreePaths(bus, bmc::endpointSubtree, bmc::pciDeviceInterface, paths);
    if (r < 0)
    {
        return r;
    }
    for (const auto& path : paths)
    {
        const char* p = path.c_str();
        long vendor = -1;
        r = getHex(bus, bmc::mctpService, p, bmc::vendorDefinedInterface,
                   bmc::endpointVendorProperty, vendor);
        if (r < 0)
        {
            return r;
        }
        // An empty property reads as -1, which no 16-bit vendor ID equals, so such endpoints are
        // skipped too.
        if (vendor != vendorId)
        {
            continue;
        }
        std::uint8_t pciBus = 0;
        std::uint8_t device = 0;
        std::uint8_t function = 0;
        r = getByte(bus, bmc::mctpService, p, bmc::pciDeviceInterface,
                    bmc::busProperty, pciBus);
        if (r >= 0)
        {
            r = getByte(bus, bmc::mctpService, p, bmc::pciDeviceInterface,
                        bmc::deviceProperty, device);
        }
        if (r >= 0)
        {
            r = getByte(bus, bmc::mctpService, p, bmc::pciDeviceInterface,
                        bmc::functionProperty, function);
        }
        if (r < 0)
        {
            return r;
        }
        // Bus 3, device 2, function 1 gives 0x0300 | 0x10 | 0x01 = 0x0311. Three bytes combined
        // this way never exceed 0xFFFF, so the index stays within the map.
        const auto bdf = static_cast<std::uint16_t>(
            (pciBus << 8) | (device << 3) | function);
        const char* last = std::strrchr(p, '/');
        // The EID is the last path component in decimal: a path ending in "/9" gives 9, stored as
        // 10.
        const auto eid = static_cast<std::uint8_t>(
            std::strtol(last == nullptr ? p : last + 1, nullptr, 10));
        // The map is 16 bits wide so that EID 255 can be stored as 256. If two endpoints share a
        // location, the later one replaces the earlier.
        eidByBdf[bdf] = static_cast<std::uint16_t>(eid + 1);
    }
    return 0;
}

// The vendor's supported inventory devices at an endpoint's location, into
// `table`. Returns how many, or a negative errno.
int joinInventory(sd_bus* bus, std::uint16_t vendorId,
                  const std::vector<std::uint16_t>& eidByBdf,
                  EidEntry (&table)[MPCI_EID_TABLE_SIZE])
{
    std::vector<std::string> paths;
    int r = subtreePaths(bus, bmc::inventorySubtree,
                         bmc::additionalInfoInterface, paths);
    if (r < 0)
    {
        return r;
    }
    int count = 0;
    for (const auto& path : paths)
    {
        const char* p = path.c_str();
        long vendor = -1;
        long deviceId = -1;
        r = getHex(bus, bmc::smbiosService, p, bmc::additionalInfoInterface,
                   bmc::inventoryVendorProperty, vendor);
        if (r < 0)
        {
            return r;
        }
        if (vendor != vendorId)
        {
            continue;
        }
        r = getHex(bus, bmc::smbiosService, p, bmc::additionalInfoInterface,
                   bmc::inventoryDeviceProperty, deviceId);
        if (r < 0)
        {
            return r;
        }
        // Filtering before the location is read saves two calls for each device that is not
        // wanted.
        if (deviceId < 0 || !supported(deviceId))
        {
            continue;
        }
        std::uint8_t pcieBus = 0;
        std::uint8_t pcieDevice = 0;
        r = getByte(bus, bmc::smbiosService, p, bmc::additionalInfoInterface,
                    bmc::pcieBusProperty, pcieBus);
        if (r >= 0)
        {
            r = getByte(bus, bmc::smbiosService, p,
                        bmc::additionalInfoInterface, bmc::pcieDeviceProperty,
                        pcieDevice);
        }
        if (r < 0)
        {
            return r;
        }
        // The inventory's device byte fills the whole low half of the index, without a shift: bus
        // 3 with byte 0x11 finds 0x0311, the slot of device 2, function 1.
        const std::uint16_t endpoint = eidByBdf[(pcieBus << 8) | pcieDevice];
        if (endpoint == 0 || count == MPCI_EID_TABLE_SIZE)
        {
            // A full table does not end the loop: the remaining devices are still queried, and a
            // failing call among them still fails the discovery.
            continue;
        }
        EidEntry& entry = table[count++];
        entry.eid = static_cast<std::uint8_t>(endpoint - 1);
        entry.fixedBytes[0] = 1;
        entry.fixedBytes[1] = 0;
        entry.fixedBytes[2] = 0;
        entry.fixedBytes[3] = 0;
        // Lossless, since `supported` accepts only values that fit 16 bits.
        entry.deviceId = static_cast<std::uint16_t>(deviceId);
        entry.vendorId = vendorId;
    }
    return count;
}

} // namespace

int rawDiscover(sd_bus* bus, std::uint16_t vendorId,
                EidEntry (&table)[MPCI_EID_TABLE_SIZE])
{
    // PCIe location to EID + 1; 0 is no endpoint.
    std::vector<std::uint16_t> eidByBdf(0x10000, 0);
    // The map must be complete before the inventory is joined. A failure in the join can leave
    // records already written in `table`; on success, entries past the returned count are
    // untouched.
    const int r = readEndpoints(bus, vendorId, eidByBdf);
    return r < 0 ? r : joinInventory(bus, vendorId, eidByBdf, table);
}

} // namespace mpci::bench
