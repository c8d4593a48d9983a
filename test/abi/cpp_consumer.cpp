// SPDX-License-Identifier: Apache-2.0
// A consumer written in C++: the header's layouts hold in C++ too, its C++
// declarations have the exact types behind the exported (mangled) names,
// and those names resolve to the objects the declarations bind to.
// Exits 1 after listing every check that failed.
#include "expected_layout.h"

#include <dlfcn.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

using Str = const std::string&;

// is_same compares the order of the alternatives too: a variant listing uint8_t before the string
// would fail here, although it holds the same values.
static_assert(
    std::is_same_v<PropertyValue, std::variant<std::string, uint8_t>>);
// An ordinary function's mangled name leaves out its return type, so the symbol lookups in main
// cannot notice a changed one; these type checks can.
static_assert(std::is_same_v<decltype(&getProperty),
                             PropertyValue (*)(Str, Str, Str, Str)>);
static_assert(std::is_same_v<decltype(&getDedicatedPaths),
                             std::vector<std::string> (*)(Str, Str)>);
// The parameter's type is part of the mangled name: the closing t of _Z14prepareEidListt stands
// for unsigned short, so widening it would rename the export as well.
static_assert(std::is_same_v<decltype(&prepareEidList), uint8_t (*)(uint16_t)>);
static_assert(std::is_same_v<decltype(&VTQ_sendPCIeCmd), int (*)(VTQPCIeCmd*)>);
// decltype of a bare name gives the declared type, so the const of the map is compared as well.
static_assert(
    std::is_same_v<decltype(vtqxDeviceId), const std::map<int, std::string>>);
// The bound must be part of the declaration: an array declared without one has type EidEntry[] and
// does not match.
static_assert(std::is_same_v<decltype(eidList), EidEntry[5]>);
#ifdef MPCI_HAVE_SDBUSPLUS
static_assert(std::is_same_v<decltype(bus), std::unique_ptr<sdbusplus::bus_t>>);
#endif

namespace
{

struct Export
{
    // The name exactly as the dynamic symbol table spells it, mangled for the C++ functions.
    const char* symbol;
    const void* declared;
};

} // namespace

int main()
{
    int failures = 0;
    // Addresses as the dynamic linker sees them: a declaration that bound
    // to another symbol than the listed one shows up as a mismatch.
    const Export exports[] = {
        {"mpci_register", reinterpret_cast<const void*>(&mpci_register)},
        {"mpci_unregister", reinterpret_cast<const void*>(&mpci_unregister)},
        {"mpci_send_msg", reinterpret_cast<const void*>(&mpci_send_msg)},
        {"mpci_send_msg_async",
         reinterpret_cast<const void*>(&mpci_send_msg_async)},
        {"mpci_attach_event",
         reinterpret_cast<const void*>(&mpci_attach_event)},
        {"mpci_get_fd", reinterpret_cast<const void*>(&mpci_get_fd)},
        {"mpci_get_events", reinterpret_cast<const void*>(&mpci_get_events)},
        {"mpci_get_timeout", reinterpret_cast<const void*>(&mpci_get_timeout)},
        {"mpci_process", reinterpret_cast<const void*>(&mpci_process)},
        {"mpci_watch", reinterpret_cast<const void*>(&mpci_watch)},
        {"mpci_unwatch", reinterpret_cast<const void*>(&mpci_unwatch)},
        {"mpci_exchange", reinterpret_cast<const void*>(&mpci_exchange)},
        {"mpci_exchange_async",
         reinterpret_cast<const void*>(&mpci_exchange_async)},
        {"mpci_listen", reinterpret_cast<const void*>(&mpci_listen)},
        {"mpci_unlisten", reinterpret_cast<const void*>(&mpci_unlisten)},
        {"mpci_respond", reinterpret_cast<const void*>(&mpci_respond)},
        {"eidList", &eidList},
        {"MCTP_RecvReq", &MCTP_RecvReq},
        {"_Z12vtqxDeviceIdB5cxx11", &vtqxDeviceId},
        {"_Z11getPropertyRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcE"
         "EES6_S6_S6_",
         reinterpret_cast<const void*>(&getProperty)},
        {"_Z17getDedicatedPathsRKNSt7__cxx1112basic_stringIcSt11char_traitsIc"
         "ESaIcEEES6_",
         reinterpret_cast<const void*>(&getDedicatedPaths)},
        {"_Z14prepareEidListt", reinterpret_cast<const void*>(&prepareEidList)},
        {"_Z15VTQ_sendPCIeCmdP10VTQPCIeCmd",
         reinterpret_cast<const void*>(&VTQ_sendPCIeCmd)},
#ifdef MPCI_HAVE_SDBUSPLUS
        {"bus", &bus},
#endif
    };
    for (const Export& e : exports)
    {
        // dlsym gives null for a name it cannot find. The address of a declared object or function
        // is not null, so a missing export fails the same comparison as a misbound one.
        const void* found = ::dlsym(RTLD_DEFAULT, e.symbol);
        if (found != e.declared)
        {
            std::printf("FAILED: %s resolves to %p, the declaration to %p\n",
                        e.symbol, found, e.declared);
            // Counting instead of returning lets one run list each mismatch.
            ++failures;
        }
    }
#ifdef MPCI_HAVE_SDBUSPLUS
    // Nothing above calls into the library, so this sees the pointer as loading left it.
    if (bus)
    {
        std::printf("FAILED: bus is set before any registration\n");
        ++failures;
    }
#endif
    // The number is the length of the table, 23 entries or 24 with bus, whether or not they
    // matched.
    std::printf("%s (%zu exports checked)\n", failures == 0 ? "ok" : "FAILED",
                std::size(exports));
    return failures == 0 ? 0 : 1;
}
