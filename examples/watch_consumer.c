// SPDX-License-Identifier: Apache-2.0
// An mpci consumer on a plain poll() loop that follows its controllers:
// register for one vendor (a host that is off has none yet), then print
// every change the library reports as controllers go, come back with other
// EIDs, or appear. Stops after CHANGES reports (0: never), or on SIGINT or
// SIGTERM.
// Usage: watch_consumer [VENDOR_ID_HEX [SETTLE_MS [CHANGES]]]
// The feature-test macro for sigaction and clock_gettime, before any header.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <limits.h>
#include <mpci.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static volatile sig_atomic_t stopping;
static unsigned reports;

static void onStop(int signal)
{
    (void)signal;
    stopping = 1;
}

static const char* changeName(uint8_t change)
{
    switch (change)
    {
        case MPCI_CONTROLLER_ADDED:
            return "added";
        case MPCI_CONTROLLER_REMOVED:
            return "removed";
        case MPCI_CONTROLLER_MOVED:
            return "moved";
        default:
            return "changed";
    }
}

// Called from mpci_process on this thread, with the new table: copy what
// is needed, since the next report rewrites it.
static void onChanged(void* context, const MpciControllerChange* changes,
                      uint32_t changeCount, uint8_t count, EidEntry* table)
{
    (void)context;
    (void)table;
    for (uint32_t i = 0; i < changeCount; ++i)
    {
        const MpciControllerChange* c = &changes[i];
        printf("%s: EID %u (was %u) at %02x:%02x.%x, device 0x%04x\n",
               changeName(c->change), c->eid, c->previousEid, c->bus, c->device,
               c->function, c->deviceId);
    }
    printf("%u controller(s) now\n", count);
    fflush(stdout);
    ++reports;
}

// poll()'s timeout for the library's absolute CLOCK_MONOTONIC deadline:
// -1 for none, rounded up so that the loop does not wake just before it.
static int pollTimeout(uint64_t deadlineUsec)
{
    if (deadlineUsec == UINT64_MAX)
    {
        return -1;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t nowUsec =
        (uint64_t)now.tv_sec * 1000000u + (uint64_t)now.tv_nsec / 1000u;
    if (deadlineUsec <= nowUsec)
    {
        return 0;
    }
    const uint64_t ms = (deadlineUsec - nowUsec + 999u) / 1000u;
    return ms > INT_MAX ? INT_MAX : (int)ms;
}

int main(int argc, char** argv)
{
    const uint16_t vendor =
        (uint16_t)(argc > 1 ? strtoul(argv[1], NULL, 16) : 0x1000);
    const uint32_t settleMs =
        (uint32_t)(argc > 2 ? strtoul(argv[2], NULL, 10) : 1000);
    const unsigned stopAfter =
        (unsigned)(argc > 3 ? strtoul(argv[3], NULL, 10) : 0);

    struct sigaction stop = {0};
    stop.sa_handler = onStop;
    sigaction(SIGINT, &stop, NULL);
    sigaction(SIGTERM, &stop, NULL);

    const int status = mpci_register(vendor, 0, NULL, NULL);
    printf("registered for vendor 0x%04x: status %d\n", vendor, status);
    fflush(stdout);
    int r = mpci_watch(settleMs, onChanged, NULL);
    if (r < 0)
    {
        fprintf(stderr, "cannot watch: error %d\n", -r);
        return 1;
    }
    printf("watching\n");
    fflush(stdout);

    while (!stopping && (stopAfter == 0 || reports < stopAfter))
    {
        struct pollfd ready = {.fd = mpci_get_fd(),
                               .events = (short)mpci_get_events()};
        uint64_t usec = UINT64_MAX;
        if (ready.fd < 0 || mpci_get_timeout(&usec) < 0)
        {
            fprintf(stderr, "the library's descriptor is gone\n");
            return 1;
        }
        if (poll(&ready, 1, pollTimeout(usec)) < 0 && errno != EINTR)
        {
            perror("poll");
            return 1;
        }
        while ((r = mpci_process()) > 0)
        {}
        if (r < 0)
        {
            fprintf(stderr, "processing failed: error %d\n", -r);
            return 1;
        }
    }
    mpci_unwatch();
    printf("%u report(s)\n", reports);
    return 0;
}
