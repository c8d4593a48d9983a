// SPDX-License-Identifier: Apache-2.0
// An mpci consumer on an sd-event loop: find the controllers of one vendor,
// send a request payload to every one of them at once, and print each
// answer as it arrives. Nothing blocks while the controllers answer.
// Usage: async_consumer [VENDOR_ID_HEX [PAYLOAD_BYTE_HEX...]]
#include "consumer_common.h"

#include <mpci.h>
#include <stdio.h>
#include <systemd/sd-event.h>

static unsigned pending;
static unsigned failures;

// Called by the loop, once per send. The response is only valid here.
static void onDone(void* context, uint8_t eid, int status, uint8_t* data,
                   uint32_t len)
{
    sd_event* loop = context;
    if (status == MPCI_OK)
    {
        printf("EID %u answered %u bytes:", eid, len);
        for (uint32_t i = 0; i < len; ++i)
        {
            printf(" %02x", data[i]);
        }
        printf("\n");
    }
    else
    {
        printf("EID %u failed (status %d)\n", eid, status);
        ++failures;
    }
    if (--pending == 0)
    {
        sd_event_exit(loop, failures == 0 ? 0 : 1);
    }
}

int main(int argc, char** argv)
{
    const struct ConsumerRequest request = consumerRequest(argc, argv);
    const uint16_t vendor = request.vendor;

    if (mpci_register(vendor, 0, onControllersFound, NULL) != MPCI_OK)
    {
        fprintf(stderr, "no controllers of vendor 0x%04x\n", vendor);
        return 1;
    }
    printf("%u controller(s) of vendor 0x%04x\n", foundCount, vendor);

    sd_event* loop = NULL;
    int r = sd_event_default(&loop);
    if (r >= 0)
    {
        r = mpci_attach_event(loop);
    }
    if (r < 0)
    {
        fprintf(stderr, "cannot use the event loop: error %d\n", -r);
        sd_event_unref(loop);
        return 1;
    }

    // All sends go out now; the answers come while the loop runs.
    for (uint8_t i = 0; i < foundCount; ++i)
    {
        if (mpci_send_msg_async(found[i].eid, request.bytes, request.len, 64, 3,
                                onDone, loop) == MPCI_OK)
        {
            ++pending;
        }
        else
        {
            printf("EID %u refused\n", found[i].eid);
            ++failures;
        }
    }
    int status = failures == 0 ? 0 : 1;
    if (pending != 0)
    {
        status = sd_event_loop(loop);
    }
    printf("%u answered, %u failed\n", foundCount - failures, failures);
    sd_event_unref(loop);
    return status < 0 ? 1 : status;
}
