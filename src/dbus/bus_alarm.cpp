// SPDX-License-Identifier: Apache-2.0
#include "bus_alarm.hpp"

#include "late_replies.hpp"
#include "library_lock.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace mpci
{
namespace
{

constexpr const char* alarmPath = "/org/mpci/alarm";
constexpr const char* alarmInterface = "org.mpci.Alarm";
constexpr const char* alarmMember = "Ring";
// The cookie sd-bus gives the replies it makes up itself, its timeout
// among them (see async_exchange.cpp).
constexpr uint64_t madeUpCookie = 0xFFFFFFFFu;

bool inMakingProcess(const BusAlarm& alarm)
{
    return alarm.process == getpid();
}

// Answers the call the alarm held, so that the bus forgets it.
void answerHeld(BusAlarm& alarm) noexcept
{
    if (alarm.held == nullptr)
    {
        return;
    }
    if (sd_bus_is_open(alarm.conn) > 0)
    {
        sd_bus_reply_method_return(alarm.held, nullptr);
    }
    alarm.held = sd_bus_message_unref(alarm.held);
}

bool madeUp(sd_bus_message* reply)
{
    uint64_t cookie = 0;
    return sd_bus_message_get_cookie(reply, &cookie) >= 0 &&
           cookie == madeUpCookie;
}

// The alarm went off: sd-bus gave up on its call (or the bus answered it).
void rang(BusAlarm& alarm, sd_bus_message* reply)
{
    // The slot is spent; sd-bus holds it until the callback returns.
    alarm.call = sd_bus_slot_unref(alarm.call);
    alarm.at = BusAlarm::never;
    answerHeld(alarm);
    // Set, the alarm holds the connection; gone off, nothing of it does. A
    // call of its own that comes back after this gets sd-bus's answer for
    // an unknown object.
    alarm.object = sd_bus_slot_unref(alarm.object);
    // Anything but sd-bus's own verdict (its timeout, or the connection
    // closing) is the bus's answer to the call: it would come back at once
    // each time the alarm is set.
    alarm.refused = !madeUp(reply);
    if (alarm.ring != nullptr)
    {
        alarm.ring();
    }
}

int onRing(sd_bus_message* reply, void* userdata, sd_bus_error* /*error*/)
{
    BusAlarm& alarm = *static_cast<BusAlarm*>(userdata);
    try
    {
        const auto lock = lockLibrary();
        rang(alarm, reply);
    }
    catch (const std::system_error&)
    {
        // The lock could not be taken: the work stays due, and the next
        // call into the library sets the alarm again.
        alarm.call = sd_bus_slot_unref(alarm.call);
        alarm.object = sd_bus_slot_unref(alarm.object);
        alarm.at = BusAlarm::never;
    }
    return 0;
}

bool fromItself(sd_bus_message* call)
{
    const char* unique = nullptr;
    const char* sender = sd_bus_message_get_sender(call);
    return sd_bus_get_unique_name(sd_bus_message_get_bus(call), &unique) >= 0 &&
           sender != nullptr && std::strcmp(sender, unique) == 0;
}

int onCall(sd_bus_message* call, void* userdata, sd_bus_error* /*error*/)
{
    BusAlarm& alarm = *static_cast<BusAlarm*>(userdata);
    if (sd_bus_message_is_method_call(call, alarmInterface, alarmMember) <= 0 ||
        !fromItself(call))
    {
        // sd-bus answers that there is no such method.
        return 0;
    }
    uint64_t cookie = 0;
    sd_bus_message_get_cookie(call, &cookie);
    if (alarm.call == nullptr || cookie != alarm.cookie)
    {
        // An alarm that went off or moved before its call came back.
        sd_bus_reply_method_return(call, nullptr);
        return 1;
    }
    answerHeld(alarm);
    alarm.held = sd_bus_message_ref(call);
    return 1;
}

int sendCall(BusAlarm& alarm, sd_bus* conn, uint64_t when)
{
    const char* unique = nullptr;
    int r = sd_bus_get_unique_name(conn, &unique);
    sd_bus_message* m = nullptr;
    if (r >= 0)
    {
        r = sd_bus_message_new_method_call(conn, &m, unique, alarmPath,
                                           alarmInterface, alarmMember);
    }
    const uint64_t now = nowUs();
    // sd-bus takes a relative timeout, and reads 0 as its default.
    const uint64_t usec = when > now ? when - now : 1;
    sd_bus_slot* call = nullptr;
    if (r >= 0)
    {
        r = sd_bus_call_async(conn, &call, m, onRing, &alarm, usec);
    }
    uint64_t cookie = 0;
    if (r >= 0)
    {
        sd_bus_message_get_cookie(m, &cookie);
    }
    sd_bus_message_unref(m);
    if (r < 0)
    {
        return r;
    }
    // The call it replaces is given up on; its held call is answered.
    sd_bus_slot_unref(alarm.call);
    answerHeld(alarm);
    alarm.call = call;
    alarm.cookie = cookie;
    alarm.at = when;
    return 0;
}

} // namespace

int setAlarm(BusAlarm& alarm, sd_bus* conn, uint64_t when, void (*ring)())
{
    if (conn != alarm.conn)
    {
        clearAlarm(alarm);
    }
    if (conn == nullptr || sd_bus_is_open(conn) <= 0)
    {
        return -ENOTCONN;
    }
    if (alarm.refused)
    {
        return -EPERM;
    }
    alarm.ring = ring;
    if (alarm.call != nullptr && alarm.at <= when)
    {
        return 0;
    }
    if (alarm.object == nullptr)
    {
        if (const int r = sd_bus_add_object(conn, &alarm.object, alarmPath,
                                            onCall, &alarm);
            r < 0)
        {
            return r;
        }
        alarm.conn = conn;
        alarm.process = getpid();
    }
    return sendCall(alarm, conn, when);
}

bool alarmSet(const BusAlarm& alarm, sd_bus* conn)
{
    return conn != nullptr && alarm.conn == conn && alarm.call != nullptr;
}

void clearAlarm(BusAlarm& alarm) noexcept
{
    if (alarm.conn != nullptr && inMakingProcess(alarm))
    {
        sd_bus_slot_unref(alarm.call);
        answerHeld(alarm);
        sd_bus_slot_unref(alarm.object);
    }
    alarm = BusAlarm{};
}

} // namespace mpci
