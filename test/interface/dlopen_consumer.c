// SPDX-License-Identifier: Apache-2.0
// A consumer that loads the library at run time, as a BMC management
// process does: registers, prints the endpoint table byte for byte, sends
// one request to every reported controller and unloads the library with an
// asynchronous send still in flight. It then goes on with the loop and the
// connection the library used: nothing of the library may be left on them.
// Usage: dlopen_consumer LIBRARY VENDOR_ID
#include "mpci.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

typedef int (*RegisterFn)(uint16_t, uint32_t, CtrlFoundCallback,
                          RecvReqCallback);
typedef int (*SendFn)(uint8_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*,
                      uint32_t);
typedef int (*SendAsyncFn)(uint8_t, const uint8_t*, uint32_t, uint32_t,
                           uint32_t, SendDoneCallback, void*);
typedef int (*AttachFn)(sd_event*);
typedef int (*GetFdFn)(void);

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

static void onDone(void* context, uint8_t eid, int status, uint8_t* data,
                   uint32_t len)
{
    (void)context;
    (void)data;
    // Unloading drops the send: this never runs.
    printf("done %u: %d len %u\n", eid, status, len);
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
    RegisterFn reg = NULL;
    SendFn send = NULL;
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

    SendAsyncFn sendAsync = NULL;
    AttachFn attach = NULL;
    GetFdFn getFd = NULL;
    *(void**)(&sendAsync) = symbol(lib, "mpci_send_msg_async");
    *(void**)(&attach) = symbol(lib, "mpci_attach_event");
    *(void**)(&getFd) = symbol(lib, "mpci_get_fd");
    sd_event* loop = NULL;
    sd_bus* conn = NULL;
    if (sd_event_new(&loop) < 0 || sd_bus_default(&conn) < 0)
    {
        return 4;
    }
    const uint8_t request[] = {0x7e, 0x7f};
    printf("attach %d\n", attach(loop));
    printf("fd %s\n", getFd() >= 0 ? "yes" : "no");
    if (foundCount > 0)
    {
        printf("async %u: %d\n", table[0].eid,
               sendAsync(table[0].eid, request, sizeof(request), 64, 1, onDone,
                         NULL));
    }
    fflush(stdout);
    dlclose(lib);

    // The reply comes now and is dispatched, and the loop runs, with the
    // library's code gone.
    for (int i = 0; i < 20; ++i)
    {
        sd_event_run(loop, 10000);
        while (sd_bus_process(conn, NULL) > 0)
        {}
    }
    sd_event_unref(loop);
    sd_bus_flush_close_unref(conn);
    printf("unloaded\n");
    return 0;
}
