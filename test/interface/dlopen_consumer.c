// SPDX-License-Identifier: Apache-2.0
// A consumer that loads the library at run time, as a BMC management
// process does: registers, prints the endpoint table byte for byte, sends
// one request to every reported controller and unloads the library.
// Usage: dlopen_consumer LIBRARY VENDOR_ID
#include "mpci.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

typedef int (*RegisterFn)(uint16_t, uint32_t, CtrlFoundCallback,
                          RecvReqCallback);
typedef int (*SendFn)(uint8_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*,
                      uint32_t);

static uint8_t foundCount;

static int onFound(uint8_t count, EidEntry* table)
{
    (void)table;
    foundCount = count;
    printf("found %u\n", count);
    return 0;
}

static int onReceive(uint8_t eid, uint8_t* data, uint32_t len, uint32_t a,
                     uint32_t b)
{
    printf("received eid %u len %u words %u %u:", eid, len, a, b);
    for (uint32_t i = 0; i < len; ++i)
    {
        printf(" %02x", data[i]);
    }
    printf("\n");
    return 0;
}

static void* symbol(void* lib, const char* name)
{
    void* sym = dlsym(lib, name);
    if (sym == NULL)
    {
        fprintf(stderr, "missing symbol %s\n", name);
        exit(3);
    }
    return sym;
}

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        fprintf(stderr, "usage: %s LIBRARY VENDOR_ID\n", argv[0]);
        return 2;
    }
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL)
    {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 3;
    }
    RegisterFn reg;
    SendFn send;
    *(void**)(&reg) = symbol(lib, "mpci_register");
    *(void**)(&send) = symbol(lib, "mpci_send_msg");
    EidEntry* table = (EidEntry*)symbol(lib, "eidList");

    const uint16_t vendor = (uint16_t)strtoul(argv[2], NULL, 16);
    const int result = reg(vendor, 0, onFound, onReceive);
    printf("register %d\n", result);
    const uint8_t* bytes = (const uint8_t*)table;
    for (size_t i = 0; i < sizeof(EidEntry) * MPCI_EID_TABLE_SIZE; ++i)
    {
        printf("%02x%s", bytes[i], i % sizeof(EidEntry) == 21 ? "\n" : "");
    }
    for (uint8_t i = 0; i < foundCount; ++i)
    {
        const uint8_t request[] = {0x7e, i};
        uint8_t response[64];
        uint32_t len = sizeof(response);
        const int sent =
            send(table[i].eid, request, sizeof(request), response, &len, 3);
        printf("send %u: %d len %u\n", table[i].eid, sent, len);
    }
    fflush(stdout);
    dlclose(lib);
    return 0;
}
