// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>

namespace mpci
{

// One asynchronous send under way (sends_in_flight.cpp).
struct SendInFlight;

/** A first-in, first-out list through the sends themselves, so that moving
 * a send between lists or off them never allocates. */
class SendList
{
  public:
    void pushBack(SendInFlight* send) noexcept;
    /** Takes `send`, which is on this list, off it. */
    void remove(SendInFlight* send) noexcept;

    SendInFlight* front() const noexcept
    {
        return head;
    }
    bool empty() const noexcept
    {
        return head == nullptr;
    }
    size_t size() const noexcept
    {
        return count;
    }

  private:
    SendInFlight* head = nullptr;
    SendInFlight* tail = nullptr;
    size_t count = 0;
};

/** The asynchronous sends under way, by what each waits for. */
struct SendQueues
{
    // A call of the send waits for its reply on the bus; at most
    // MPCI_MAX_ASYNC_CALLS.
    SendList pending;
    // The next attempt is yet to be sent, in order: the send waits for room
    // on the bus, or for the next processing after an attempt that failed
    // at once.
    SendList queued;
    // Every attempt failed outside a reply callback; the completion waits
    // for the next processing.
    SendList finished;
    // Exchanges whose next attempt waits for the end of its pause, in no
    // particular order.
    SendList delayed;
    // How many failSendsInFlight runs are under way (a done callback may
    // register again).
    unsigned replacing = 0;
};

} // namespace mpci
