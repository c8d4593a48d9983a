// SPDX-License-Identifier: Apache-2.0
// Fuzzes discovery (prepareEidList) through a mocked sd-bus: the input
// chooses the vendor, how many paths each mapper reply has and their texts,
// which type each property has (what verify_type accepts, if anything), its
// value, and where an sd-bus step fails. Discovery must end with a count or
// one of its documented errors, and write only the table's own fields.
#include "mpci.h"

#include "fuzz_input.hpp"
#include "mocked_bus.hpp"
#include "quiet_streams.hpp"

#include <sdbusplus/exception.hpp>
#include <sdbusplus/test/sdbus_mock.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>
#include <variant>

namespace mpci::fuzz
{
namespace
{

using ::testing::_;
using ::testing::NiceMock;

constexpr uint8_t sentinel = 0xA5;

// What one input makes the mocked bus answer. The zero choice is always
// the well-formed one that matches, so an input of zeros finds a controller
// and the fuzzer varies from there.
struct Script
{
    FuzzInput* in = nullptr;
    uint16_t vendorId = 0;
    std::string member;   // of the call being answered
    std::string property; // what a Get asks for
    size_t pathsLeft = 0;
    char variantType = 0;            // 's', 'y', or another type
    std::deque<std::string> strings; // what read_basic handed out
};
Script script;

bool isByteProperty(const std::string& property)
{
    return property == "Bus" || property == "Device" ||
           property == "Function" || property == "PcieBusNum" ||
           property == "PcieDeviceNum";
}

std::string pathText(FuzzInput& in)
{
    const std::string endpoints = "/xyz/openbmc_project/mctp/device/";
    switch (in.byte() % 4)
    {
        case 0:
            return endpoints + std::to_string(in.byte());
        case 1:
            return endpoints + in.text(24);
        case 2:
            return "/xyz/openbmc_project/inventory/system/board/MainBoard/"
                   "card" +
                   std::to_string(in.byte());
        default:
            return in.text(48);
    }
}

std::string valueText(FuzzInput& in)
{
    static const char* const models[] = {"0x10e2", "5d", "0xE6", "0017",
                                         "0X10E6"};
    char hex[16];
    const bool deviceId = script.property == "DeviceId";
    switch (in.byte() % 4)
    {
        case 0:
            if (deviceId)
            {
                return models[in.byte() % 5];
            }
            // The vendor, or one that differs in the bits chosen.
            std::snprintf(hex, sizeof(hex), "0x%x",
                          unsigned{script.vendorId} ^ in.number16());
            return hex;
        case 1:
            std::snprintf(hex, sizeof(hex), "%X", unsigned{in.number16()});
            return hex;
        case 2:
            return std::to_string(static_cast<int32_t>(in.number32()));
        default:
            return in.text(32);
    }
}

int readBasic(char type, void* p)
{
    FuzzInput& in = *script.in;
    if (in.fails())
    {
        return -EIO;
    }
    if (type == 'y')
    {
        *static_cast<uint8_t*>(p) = in.byte();
        return 1;
    }
    script.strings.push_back(
        script.member == "GetSubTreePaths" ? pathText(in) : valueText(in));
    *static_cast<const char**>(p) = script.strings.back().c_str();
    return 1;
}

void answerWithTheScript(NiceMock<sdbusplus::SdBusMock>& mock)
{
    mpci::test::useRealErrors(mock);

    ON_CALL(mock, sd_bus_message_new_method_call)
        .WillByDefault([](sd_bus*, sd_bus_message** m, const char*, const char*,
                          const char*, const char* member) {
            *m = nullptr;
            script.member = member;
            script.property.clear();
            return script.in->fails() ? -EINVAL : 0;
        });
    // A Get appends the interface, then the property.
    ON_CALL(mock, sd_bus_message_append_basic(_, 's', _))
        .WillByDefault([](sd_bus_message*, char, const void* p) {
            script.property = static_cast<const char*>(p);
            return 0;
        });
    ON_CALL(mock, sd_bus_call)
        .WillByDefault([](sd_bus*, sd_bus_message*, uint64_t,
                          sd_bus_error* error, sd_bus_message** reply) {
            *reply = nullptr;
            if (script.in->fails())
            {
                return ::sd_bus_error_set_errno(error, ETIMEDOUT);
            }
            return 1;
        });
    // The mapper's array: its length, or a failure to open it.
    ON_CALL(mock, sd_bus_message_enter_container(_, 'a', _))
        .WillByDefault([](sd_bus_message*, char, const char*) {
            FuzzInput& in = *script.in;
            if (in.fails())
            {
                return -ENXIO;
            }
            const uint8_t n = in.byte();
            // Mostly a few paths (more than the table holds at 6 or 7);
            // now and then a long reply.
            script.pathsLeft = n >= 0xF8 ? 64 : (n + 1) % 8;
            return 1;
        });
    ON_CALL(mock, sd_bus_message_at_end)
        .WillByDefault([](sd_bus_message*, int) {
            if (script.in->fails())
            {
                return -EIO;
            }
            if (script.pathsLeft == 0)
            {
                return 1;
            }
            --script.pathsLeft;
            return 0;
        });
    // The variant of a property: the input picks the type inside.
    ON_CALL(mock, sd_bus_message_verify_type(_, 'v', _))
        .WillByDefault([](sd_bus_message*, char, const char* contents) {
            FuzzInput& in = *script.in;
            if (std::strcmp(contents, "s") == 0)
            {
                if (in.fails())
                {
                    return -EIO;
                }
                // The property's own type, the other alternative, or
                // neither.
                const char natural =
                    isByteProperty(script.property) ? 'y' : 's';
                const char other = natural == 's' ? 'y' : 's';
                const char types[] = {natural, other, 'u', natural};
                script.variantType = types[in.byte() % 4];
            }
            return script.variantType == contents[0] ? 1 : 0;
        });
    ON_CALL(mock, sd_bus_message_enter_container(_, 'v', _))
        .WillByDefault([](sd_bus_message*, char, const char*) {
            return script.in->fails() ? -EIO : 1;
        });
    ON_CALL(mock, sd_bus_message_read_basic)
        .WillByDefault([](sd_bus_message*, char type, void* p) {
            return readBasic(type, p);
        });
    ON_CALL(mock, sd_bus_message_exit_container)
        .WillByDefault([](sd_bus_message*) {
            return script.in->fails() ? -EIO : 1;
        });
    ON_CALL(mock, sd_bus_message_skip)
        .WillByDefault([](sd_bus_message*, const char*) {
            return script.in->fails() ? -EIO : 1;
        });
}

NiceMock<sdbusplus::SdBusMock>& mock()
{
    return mpci::test::lastingMock(answerWithTheScript);
}

// Table records are written whole, from record 0 on, and nothing else is:
// a record is either untouched or holds a supported model of the vendor.
void checkTable(uint16_t vendorId, int count)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(eidList);
    bool untouchedSeen = false;
    for (int i = 0; i < MPCI_EID_TABLE_SIZE; ++i)
    {
        const uint8_t* record = bytes + i * sizeof(EidEntry);
        for (size_t off : {1, 2, 3, 8, 9, 10, 11, 18, 19, 20, 21})
        {
            if (record[off] != sentinel)
            {
                std::abort(); // a reserved byte was written
            }
        }
        bool untouched = true;
        for (size_t off = 0; off < sizeof(EidEntry); ++off)
        {
            untouched = untouched && record[off] == sentinel;
        }
        const EidEntry& e = eidList[i];
        const bool written =
            e.fixedBytes[0] == 1 && e.fixedBytes[1] == 0 &&
            e.fixedBytes[2] == 0 && e.fixedBytes[3] == 0 &&
            e.vendorId == vendorId && vtqxDeviceId.contains(e.deviceId);
        if (count >= 0 ? (i < count ? !written : !untouched)
                       : (!written && !untouched) || (written && untouchedSeen))
        {
            std::abort();
        }
        untouchedSeen = untouchedSeen || untouched;
    }
}

} // namespace
} // namespace mpci::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    mpci::fuzz::discardCerr();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace mpci::fuzz;
    FuzzInput in(data, size);
    script = {};
    script.in = &in;
    const uint16_t vendorId = in.number16();
    script.vendorId = vendorId;
    std::memset(static_cast<void*>(eidList), sentinel, sizeof(eidList));
    ::bus =
        std::make_unique<sdbusplus::bus_t>(sdbusplus::get_mocked_new(&mock()));

    int count = -1;
    try
    {
        count = prepareEidList(vendorId);
        if (count > MPCI_EID_TABLE_SIZE)
        {
            std::abort();
        }
    }
    // The documented ways out of discovery; anything else escapes and
    // ends the run.
    catch (const std::bad_variant_access&)
    {}
    catch (const std::invalid_argument&)
    {}
    catch (const std::out_of_range&)
    {}
    catch (const sdbusplus::exception::SdBusError&)
    {}
    checkTable(vendorId, count);

    ::bus.reset();
    script = {};
    return 0;
}
