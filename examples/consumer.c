// SPDX-License-Identifier: Apache-2.0
// A minimal mpci consumer: find the controllers of one vendor, then send a
// request payload to each and print what comes back.
// Usage: consumer [VENDOR_ID_HEX [PAYLOAD_BYTE_HEX...]]
#include "consumer_common.h"

#include <mpci.h>
#include <stdio.h>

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
    const struct ConsumerRequest request = consumerRequest(argc, argv);
    const uint16_t vendor = request.vendor;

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
        const int status =
            mpci_send_msg(found[i].eid, request.bytes, request.len, response,
                          &responseLen, 3);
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
