// SPDX-License-Identifier: Apache-2.0
// A host whose main returns while a thread of its own is still inside the
// library. Usage: exit_with_worker watch|async|blocking
//
//   watch     the thread runs a poll host (mpci_get_fd, mpci_get_timeout,
//             mpci_process) with a watch on
//   async     the thread keeps 20 asynchronous sends in flight, processing
//             the connection as a poll host
//   blocking  the thread makes blocking sends, one after the other
//   listen    the thread runs a poll host with the listening on; it asks the
//             simulator's endpoint to speak between its turns and answers
//             each request from inside the callback (a blocking call)
//   forked    the thread's blocking send is held inside its receive
//             callback, under the library's lock, while main forks; the
//             child returns from main at once, and the process's status is
//             the child's (4: the thread never got there)
//
// Main registers, starts the thread, waits until the thread has made its
// first turn, and returns 0 with the thread still running: the process's
// status must be 0. 2 and 3 say that the host could not get going.
#include "mpci.h"

#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>

namespace
{

constexpr uint16_t vendor = 0x1000;
constexpr uint8_t eid = 8;
constexpr unsigned inFlight = 20;

std::atomic<bool> turned{false};

void changed(void*, const MpciControllerChange*, uint32_t, uint8_t, EidEntry*)
{}

void sendOne();

void sent(void*, uint8_t, int, uint8_t*, uint32_t)
{
    turned = true;
    sendOne();
}

void sendOne()
{
    const uint8_t request[] = {0x7e, 0x01};
    mpci_send_msg_async(eid, request, sizeof(request), 16, 1, sent, nullptr);
}

// One turn of a poll host: look at the descriptor without waiting, so that
// the thread spends its time in the library, then process until nothing is
// left.
void pollTurn()
{
    pollfd p{};
    p.fd = mpci_get_fd();
    p.events = static_cast<short>(mpci_get_events());
    uint64_t usec = 0;
    mpci_get_timeout(&usec);
    ::poll(&p, 1, 0);
    while (mpci_process() > 0)
    {}
}

void* pollHost(void*)
{
    for (;;)
    {
        pollTurn();
        turned = true;
    }
    return nullptr;
}

void* asyncSender(void*)
{
    for (unsigned i = 0; i < inFlight; ++i)
    {
        sendOne();
    }
    for (;;)
    {
        pollTurn();
    }
    return nullptr;
}

void* blockingSender(void*)
{
    for (;;)
    {
        const uint8_t request[] = {0x7e, 0x02};
        uint8_t response[16];
        uint32_t len = sizeof(response);
        mpci_send_msg(eid, request, sizeof(request), response, &len, 1);
        turned = true;
    }
    return nullptr;
}

// Answers each request of the endpoint where it is delivered.
void heard(void*, const MpciMessage* message)
{
    turned = true;
    if (message->tagOwner != 0)
    {
        const uint8_t answer[] = {0x7e, 0x10, 0x00, 0x80};
        mpci_respond(message->eid, message->tag, answer, sizeof(answer));
    }
}

// Asks the simulator's endpoint to send a request of the vendor, on a
// connection of the thread's own, without waiting for the answer.
void askToSpeak(sd_bus* control)
{
    sd_bus_message* m = nullptr;
    const uint8_t payload[] = {0x7e, 0x10, 0x00, 0x01};
    if (sd_bus_message_new_method_call(control, &m, "org.mpci.Sim",
                                       "/org/mpci/Sim", "org.mpci.Sim.Control",
                                       "EndpointMessage") >= 0 &&
        sd_bus_message_append(m, "yyb", eid, 1, 1) >= 0 &&
        sd_bus_message_append_array(m, 'y', payload, sizeof(payload)) >= 0 &&
        sd_bus_message_append(m, "b", 0) >= 0)
    {
        sd_bus_call_async(control, nullptr, m, nullptr, nullptr, 0);
    }
    sd_bus_message_unref(m);
}

void* listeningHost(void*)
{
    sd_bus* control = nullptr;
    if (sd_bus_open_system(&control) < 0)
    {
        return nullptr;
    }
    for (;;)
    {
        askToSpeak(control);
        while (sd_bus_process(control, nullptr) > 0)
        {}
        pollTurn();
    }
    return nullptr;
}

// The forked host: the receive callback runs inside the send, under the
// library's lock, and holds it there until main has forked and the child
// has ended. Never destroyed: the child's exit would wait for the waiter
// it does not have.
std::mutex& forkMutex = *new std::mutex;
std::condition_variable& forkChanged = *new std::condition_variable;
bool insideCallback = false;
bool childEnded = false;

int holdUntilForked(uint8_t, uint8_t*, uint32_t, uint32_t, uint32_t)
{
    std::unique_lock lock(forkMutex);
    insideCallback = true;
    forkChanged.notify_all();
    forkChanged.wait_for(lock, std::chrono::seconds(60), [] {
        return childEnded;
    });
    return 0;
}

void* heldSender(void*)
{
    const uint8_t request[] = {0x7e, 0x03};
    uint8_t response[16];
    uint32_t len = sizeof(response);
    mpci_send_msg(eid, request, sizeof(request), response, &len, 1);
    return nullptr;
}

int forkWhileHeld()
{
    if (mpci_register(vendor, 0, nullptr, holdUntilForked) != MPCI_OK)
    {
        return 2;
    }
    pthread_t thread{};
    if (pthread_create(&thread, nullptr, heldSender, nullptr) != 0)
    {
        return 2;
    }
    {
        std::unique_lock lock(forkMutex);
        if (!forkChanged.wait_for(lock, std::chrono::seconds(60), [] {
                return insideCallback;
            }))
        {
            return 4;
        }
    }
    const pid_t child = ::fork();
    if (child == 0)
    {
        return 0;
    }
    int status = -1;
    if (child > 0)
    {
        ::waitpid(child, &status, 0);
    }
    {
        const std::lock_guard lock(forkMutex);
        childEnded = true;
    }
    forkChanged.notify_all();
    pthread_join(thread, nullptr);
    if (child < 0)
    {
        return 2;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        return 3;
    }
    void* (*worker)(void*) = nullptr;
    if (std::strcmp(argv[1], "watch") == 0)
    {
        worker = pollHost;
    }
    else if (std::strcmp(argv[1], "async") == 0)
    {
        worker = asyncSender;
    }
    else if (std::strcmp(argv[1], "blocking") == 0)
    {
        worker = blockingSender;
    }
    else if (std::strcmp(argv[1], "listen") == 0)
    {
        worker = listeningHost;
    }
    else if (std::strcmp(argv[1], "forked") == 0)
    {
        return forkWhileHeld();
    }
    else
    {
        return 3;
    }
    if (mpci_register(vendor, 0, nullptr, nullptr) != MPCI_OK)
    {
        return 2;
    }
    if (worker == pollHost && mpci_watch(1, changed, nullptr) != 0)
    {
        return 2;
    }
    if (worker == listeningHost && mpci_listen(heard, nullptr) != 0)
    {
        return 2;
    }
    pthread_t thread{};
    if (pthread_create(&thread, nullptr, worker, nullptr) != 0)
    {
        return 2;
    }
    pthread_detach(thread);
    // The test's deadline bounds this wait.
    while (!turned)
    {
        const timespec pause{0, 100000};
        ::nanosleep(&pause, nullptr);
    }
    return 0;
}
