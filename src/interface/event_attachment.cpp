// SPDX-License-Identifier: Apache-2.0
#include "event_attachment.hpp"

#include "init_order.hpp"
#include "library_lock.hpp"
#include "sends_in_flight.hpp"

namespace mpci
{

namespace
{

struct Attachment
{
    // Not constexpr, so that it is made (and its destructor registered) at
    // its initialisation priority.
    Attachment() noexcept {}
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;

    ~Attachment()
    {
        sd_event_source_disable_unref(wake);
        sd_event_unref(event);
    }

    // The loop mpci_attach_event named.
    sd_event* event = nullptr;
    // A one-shot source on the loop the connection was last attached to,
    // for the failures that happened outside any processing.
    sd_event_source* wake = nullptr;
};

Attachment attachment __attribute__((init_priority(MPCI_INIT_PRIORITY_SENDS)));

int onWake(sd_event_source* /*source*/, void* /*userdata*/)
{
    const auto lock = lockLibrary();
    // One step a wake: a long run of attempts that fail at once leaves the
    // loop's other sources their turns.
    advanceSends();
    if (sendsDue())
    {
        wakeForWaiting();
    }
    return 0;
}

} // namespace

void rememberEvent(sd_event* event)
{
    sd_event_ref(event);
    sd_event_unref(attachment.event);
    attachment.event = event;
}

int prepareDispatch(sd_bus* connection)
{
    if (connection == nullptr)
    {
        return 0;
    }
    int r = 0;
    if (attachment.event != nullptr && sd_bus_get_event(connection) == nullptr)
    {
        r = sd_bus_attach_event(connection, attachment.event,
                                SD_EVENT_PRIORITY_NORMAL);
    }
    sd_event* loop = sd_bus_get_event(connection);
    if (loop == nullptr || (attachment.wake != nullptr &&
                            sd_event_source_get_event(attachment.wake) == loop))
    {
        return r < 0 ? r : 0;
    }
    attachment.wake = sd_event_source_disable_unref(attachment.wake);
    // Made now, off, so that waking needs no allocation later.
    if (sd_event_add_defer(loop, &attachment.wake, onWake, nullptr) < 0)
    {
        attachment.wake = nullptr;
    }
    else
    {
        sd_event_source_set_enabled(attachment.wake, SD_EVENT_OFF);
        // sd-event runs the oldest of the pending sources of a priority, and
        // a defer source stays as old as when it was made: at the host's
        // priority, re-armed after each step, it would win every iteration
        // for as long as steps are due. Idle, it runs when nothing else is.
        sd_event_source_set_priority(attachment.wake, SD_EVENT_PRIORITY_IDLE);
    }
    return r < 0 ? r : 0;
}

void wakeForWaiting()
{
    if (attachment.wake != nullptr)
    {
        sd_event_source_set_enabled(attachment.wake, SD_EVENT_ONESHOT);
    }
}

} // namespace mpci
