// SPDX-License-Identifier: Apache-2.0
// A consumer written in C, built against the library and its header only:
// the header compiles as C11 with the layouts of expected_layout.h, the
// exported table and callback are where C expects them, and a C call works
// without a bus. Exits 1 after listing every check that failed.
#include "expected_layout.h"

#include <stdio.h>
#include <string.h>

static int failures;

static void check(int ok, const char* what)
{
    if (!ok)
    {
        printf("FAILED: %s\n", what);
        ++failures;
    }
}

// The little-endian value of `size` bytes at `offset` of `bytes`.
static uint64_t readLe(const uint8_t* bytes, size_t offset, size_t size)
{
    uint64_t value = 0;
    for (size_t i = size; i > 0; --i)
    {
        value = (value << 8) | bytes[offset + i - 1];
    }
    return value;
}

static void checkTableAtLoad(void)
{
    int fieldsZero = 1;
    for (size_t i = 0; i < MPCI_EID_TABLE_SIZE; ++i)
    {
        const EidEntry* e = &eidList[i];
        fieldsZero = fieldsZero && e->eid == 0 && e->deviceId == 0 &&
                     e->vendorId == 0;
        for (size_t j = 0; j < 4; ++j)
        {
            fieldsZero = fieldsZero && e->fixedBytes[j] == 0 &&
                         e->reserved2[j] == 0 && e->reserved3[j] == 0 &&
                         (j == 3 || e->reserved1[j] == 0);
        }
    }
    check(fieldsZero, "eidList is all zero before any registration");
    check(MCTP_RecvReq == NULL, "MCTP_RecvReq is null before registration");
}

// Writes through the header's record type into the library's own table and
// finds each field at its packed little-endian offset, in every record.
static void checkTableRecords(void)
{
    const uint8_t* bytes = (const uint8_t*)eidList;
    int placed = 1;
    for (size_t i = 0; i < MPCI_EID_TABLE_SIZE; ++i)
    {
        const size_t base = i * 22;
        eidList[i].eid = (uint8_t)(0xE0 + i);
        eidList[i].fixedBytes[0] = 0x01;
        eidList[i].deviceId = (uint16_t)(0x10E2 + i);
        eidList[i].vendorId = 0x12340000u + (uint32_t)i;
        placed = placed && readLe(bytes, base + 0, 1) == 0xE0 + i &&
                 readLe(bytes, base + 4, 4) == 0x01 &&
                 readLe(bytes, base + 12, 2) == 0x10E2 + i &&
                 readLe(bytes, base + 14, 4) == 0x12340000u + i &&
                 readLe(bytes, base + 1, 3) == 0 &&
                 readLe(bytes, base + 8, 4) == 0 &&
                 readLe(bytes, base + 18, 4) == 0;
    }
    check(placed, "eidList record fields land at 22*i + 0/4/12/14");
    memset((void*)eidList, 0, sizeof(eidList));
}

static void checkCommandRecord(void)
{
    static const uint8_t request[] = {0x7e, 0x10};
    static uint8_t response[8];
    VTQPCIeCmd cmd;
    memset(&cmd, 0, sizeof(cmd));
    cmd.reservedA = 0xA5;
    cmd.eid = 0x2C;
    cmd.reservedB = 22;
    cmd.reservedC = 0x5A;
    cmd.reqLen = 0x0102;
    cmd.reqData = request;
    cmd.respLen = 0x0304;
    cmd.respData = response;
    cmd.methodParam = 0x0506;

    uint8_t bytes[sizeof(VTQPCIeCmd)];
    memcpy(bytes, &cmd, sizeof(cmd));
    const uintptr_t req = (uintptr_t)request;
    const uintptr_t resp = (uintptr_t)response;
    check(readLe(bytes, 0, 1) == 0xA5 && readLe(bytes, 1, 1) == 0x2C &&
              readLe(bytes, 2, 2) == 22 && readLe(bytes, 4, 1) == 0x5A &&
              readLe(bytes, 6, 2) == 0x0102,
          "VTQPCIeCmd leading fields at 0/1/2/4/6");
    check(readLe(bytes, 8, sizeof(void*)) == req &&
              readLe(bytes, ABI_CMD_RESP_LEN, 2) == 0x0304 &&
              readLe(bytes, ABI_CMD_RESP_DATA, sizeof(void*)) == resp &&
              readLe(bytes, ABI_CMD_METHOD_PARAM, 2) == 0x0506,
          "VTQPCIeCmd pointer fields and what follows them");
}

int main(void)
{
    checkTableAtLoad();
    checkTableRecords();
    checkCommandRecord();
    check(mpci_unregister() == MPCI_OK, "mpci_unregister returns 0 from C");
    printf("%s (%zu-byte pointers, VTQPCIeCmd %zu bytes)\n",
           failures == 0 ? "ok" : "FAILED", sizeof(void*), sizeof(VTQPCIeCmd));
    return failures == 0 ? 0 : 1;
}
