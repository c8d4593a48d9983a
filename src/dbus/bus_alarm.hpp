// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <cstdint>

namespace mpci
{

// A wake-up that sd-bus itself keeps, for a host that processes the
// connection with its own sd_bus_process: such a host waits for what
// sd_bus_get_timeout names and knows nothing of the library's deadlines.
// sd-bus names the timeout of the earliest method call that waits for its
// reply, so the alarm is such a call: one the connection sends to itself,
// receives, and holds unanswered. When its time comes, sd-bus gives up on
// it inside the host's processing and runs the alarm's callback there.
// The held call is answered then, since the bus keeps a record of every
// call that waits for its answer; that answer comes back to a call nobody
// waits for any more, and sd-bus drops it.
//
// Trivially destructible, like the rest of the connection's state; every
// function here expects the library's lock to be held.
struct BusAlarm
{
    static constexpr uint64_t never = UINT64_MAX;

    // The connection it was last set on; while set, the slots and the held
    // call hold a reference to it.
    sd_bus* conn = nullptr;
    // The object that receives the call, there while the alarm is set.
    sd_bus_slot* object = nullptr;
    // The call that waits for its reply: the alarm itself.
    sd_bus_slot* call = nullptr;
    uint64_t cookie = 0;
    // The call as received, answered once the alarm went off or moved.
    sd_bus_message* held = nullptr;
    uint64_t at = never;
    // The process that made the slots: a forked child leaves them alone.
    pid_t process = 0;
    // The bus answered the call itself (its policy refused it): sd-bus
    // cannot keep the alarm on this connection.
    bool refused = false;
    void (*ring)() = nullptr;
};

/**
 * Sets the alarm on `conn` to go off no later than `when` (CLOCK_MONOTONIC,
 * us; a time past goes off at the next processing); one set for later is
 * moved. `ring` runs inside the processing of `conn` that sees it go off.
 * @return 0; -ENOTCONN for a connection that is not open, -EPERM when the
 *         bus refused the alarm on this connection before, another
 *         negative errno when sd-bus refuses the call.
 */
int setAlarm(BusAlarm& alarm, sd_bus* conn, uint64_t when, void (*ring)());

/** Whether the alarm's call waits on `conn`: it goes off in any processing
 * of the connection once its time has come. */
bool alarmSet(const BusAlarm& alarm, sd_bus* conn);

/** Takes the alarm off its connection, which it holds a reference to while
 * set; nothing rings. */
void clearAlarm(BusAlarm& alarm) noexcept;

} // namespace mpci
