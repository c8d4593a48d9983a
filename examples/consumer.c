// SPDX-License-Identifier: Apache-2.0
// A minimal mpci consumer: find the controllers of one vendor, then send a
// request payload to each and print what comes back.
// Usage: consumer [VENDOR_ID_HEX [PAYLOAD_BYTE_HEX...]]
#include <mpci.h>
#include <stdio.h>
#include <stdlib.h>

static EidEntry found[MPCI_EID_TABLE_SIZE];
static uint8_t foundCount;

// Called inside mpci_register with the library's own table: copy what is
// needed, since a later registration rewrites it.
static int onControllersFound(uint8_t count, EidEntry* table)
{
    for (uint8_t i = 0; i < count; ++i)
    {
        found[i] = table[i];
    }
    foundCount = count;
    return 0;
}

// Called inside mpci_send_msg with every non-empty response.
static int onResponse(uint8_t eid, uint8_t* data, uint32_t len,
                      uint32_t reserved1, uint32_t reserved2)
{
    (void)data;
    (void)reserved1;
    (void)reserved2;
    printf("  callback: %u bytes from EID %u\n", len, eid);
    return 0;
}

int main(int argc, char** argv)
{
    const uint16_t vendor =
        (uint16_t)(argc > 1 ? strtoul(argv[1], NULL, 16) : 0x1000);
    uint8_t request[64] = {0x7e, 0x10, 0x00};
    uint32_t requestLen = 3;
    if (argc > 2)
    {
        requestLen = 0;
        for (int i = 2; i < argc && requestLen < sizeof(request); ++i)
        {
            request[requestLen++] = (uint8_t)strtoul(argv[i], NULL, 16);
        }
    }

    if (mpci_register(vendor, 0, onControllersFound, onResponse) != MPCI_OK)
    {
        fflush(stdout);
        fprintf(stderr, "no controllers of vendor 0x%04x\n", vendor);
        return 1;
    }
    printf("%u controller(s) of vendor 0x%04x:\n", foundCount, vendor);
    for (uint8_t i = 0; i < foundCount; ++i)
    {
        printf("  [%u] EID %u, device ID 0x%04x\n", i, found[i].eid,
               found[i].deviceId);
    }

    int failures = 0;
    for (uint8_t i = 0; i < foundCount; ++i)
    {
        uint8_t response[MPCI_MAX_PAYLOAD];
        uint32_t responseLen = sizeof(response);
        const int status = mpci_send_msg(found[i].eid, request, requestLen,
                                         response, &responseLen, 3);
        if (status != MPCI_OK)
        {
            printf("EID %u: send failed (%d)\n", found[i].eid, status);
            ++failures;
            continue;
        }
        printf("EID %u answered %u bytes:", found[i].eid, responseLen);
        for (uint32_t j = 0; j < responseLen; ++j)
        {
            printf(" %02x", response[j]);
        }
        printf("\n");
    }
    return failures == 0 ? 0 : 1;
}
