// SPDX-License-Identifier: Apache-2.0
// An mpci consumer on a plain poll() loop that hears its controllers:
// register for one vendor, then print every message its controllers send
// on their own, and answer each request with the vendor's acknowledgement
// (7e, the vendor ID, 00). Stops after MESSAGES messages (0: never), or on
// SIGINT or SIGTERM.
// Usage: listen_consumer [VENDOR_ID_HEX [MESSAGES]]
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
static unsigned messages;
static uint16_t vendor = 0x1000;

static void onStop(int signal)
{
    (void)signal;
    stopping = 1;
}

// Called from mpci_process on this thread: the bytes are valid only here.
static void onMessage(void* context, const MpciMessage* message)
{
    (void)context;
    printf("%s from EID %u tag %u:", message->tagOwner ? "request" : "response",
           message->eid, message->tag);
    for (uint32_t i = 0; i < message->len; ++i)
    {
        printf(" %02x", message->data[i]);
    }
    printf("\n");
    if (message->tagOwner)
    {
        const uint8_t ack[] = {0x7e, (uint8_t)(vendor >> 8),
                               (uint8_t)(vendor & 0xff), 0x00};
        const int status =
            mpci_respond(message->eid, message->tag, ack, sizeof(ack));
        printf("answered EID %u tag %u: status %d\n", message->eid,
               message->tag, status);
    }
    fflush(stdout);
    ++messages;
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
    vendor = (uint16_t)(argc > 1 ? strtoul(argv[1], NULL, 16) : 0x1000);
    const unsigned stopAfter =
        (unsigned)(argc > 2 ? strtoul(argv[2], NULL, 10) : 0);

    struct sigaction stop = {0};
    stop.sa_handler = onStop;
    sigaction(SIGINT, &stop, NULL);
    sigaction(SIGTERM, &stop, NULL);

    const int status = mpci_register(vendor, 0, NULL, NULL);
    printf("registered for vendor 0x%04x: status %d\n", vendor, status);
    fflush(stdout);
    int r = mpci_listen(onMessage, NULL);
    if (r < 0)
    {
        fprintf(stderr, "cannot listen: error %d\n", -r);
        return 1;
    }
    printf("listening\n");
    fflush(stdout);

    while (!stopping && (stopAfter == 0 || messages < stopAfter))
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
    mpci_unlisten();
    printf("%u message(s)\n", messages);
    return 0;
}
