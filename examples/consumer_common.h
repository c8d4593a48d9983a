// SPDX-License-Identifier: Apache-2.0
// What the request-sending example consumers share: their command line,
// [VENDOR_ID_HEX [PAYLOAD_BYTE_HEX...]], and the copy of the controllers a
// registration found.
#pragma once

#include <mpci.h>
#include <stdlib.h>

static EidEntry found[MPCI_EID_TABLE_SIZE];
static uint8_t foundCount;

// Called inside mpci_register with the library's own table: copy what is
// needed, since a later registration rewrites it.
static inline int onControllersFound(uint8_t count, EidEntry* table)
{
    for (uint8_t i = 0; i < count; ++i)
    {
        found[i] = table[i];
    }
    foundCount = count;
    return 0;
}

struct ConsumerRequest
{
    uint16_t vendor;
    uint8_t bytes[64];
    uint32_t len;
};

// The vendor (default 0x1000) and the request payload (default 7e 10 00,
// at most 64 bytes) from the command line.
static inline struct ConsumerRequest consumerRequest(int argc, char** argv)
{
    struct ConsumerRequest request = {
        .vendor = (uint16_t)(argc > 1 ? strtoul(argv[1], NULL, 16) : 0x1000),
        .bytes = {0x7e, 0x10, 0x00},
        .len = 3,
    };
    if (argc > 2)
    {
        request.len = 0;
        for (int i = 2; i < argc && request.len < sizeof(request.bytes); ++i)
        {
            request.bytes[request.len++] = (uint8_t)strtoul(argv[i], NULL, 16);
        }
    }
    return request;
}
