// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "connection.hpp"

#include <systemd/sd-bus.h>

#include <cstddef>
#include <cstdint>

namespace mpci
{

/**
 * Calls given up on whose reply has not been seen yet, in a fixed table:
 * nothing to allocate, and nothing to destroy at exit or unload while a
 * thread may still send. A reply that never comes (a daemon that keeps a
 * call for ever) must not fill it for good: when it is full, the oldest
 * entry makes room.
 */
class AbandonedCalls
{
  public:
    /** Remembers a call whose reply may still come. */
    void add(sd_bus* conn, uint64_t cookie) noexcept;
    /** Forgets the call if it is remembered; whether it was. */
    bool forget(sd_bus* conn, uint64_t cookie) noexcept;
    /** Forgets every call of a connection the library lets go of, so that
     * a later connection at the same address is not taken for it. */
    void forgetConnection(sd_bus* conn) noexcept;

    bool empty() const noexcept
    {
        return count == 0;
    }

  private:
    struct Entry
    {
        sd_bus* conn;
        uint64_t cookie;
    };
    static constexpr size_t capacity = 256;
    Entry entries[capacity]{};
    size_t count = 0; // entries 0 .. count-1, oldest first
};

/**
 * What the owner of the connection's state hands a blocking call on it.
 */
struct CallContext
{
    AbandonedCalls& abandoned;
    // Whether something else processes `conn` now, the library's own event
    // source, or the pending call of an asynchronous send or of a
    // re-discovery (whose reply callback, and with it the host's completion
    // or the watch's report, would run in any processing): the call then
    // never processes it itself. Asked each
    // time, as a host callback run by a processing may start a send.
    bool (*processedElsewhere)(sd_bus* conn);
    // The connection the call goes on, read as the call starts; empty while
    // no registration has made one.
    const BusHolder& bus;
};

} // namespace mpci
