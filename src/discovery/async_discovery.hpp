// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "bulk_answers.hpp"
#include "dbus/connection.hpp"
#include "discovery_steps.hpp"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <optional>

namespace mpci
{

/**
 * The asynchronous runner of discovery: each query goes out with
 * sd_bus_call_async and the next one from its reply, so the host's loop
 * never waits for a service. Queries, answers and lines are the blocking
 * runner's (prepareEidList). Every function here expects the library's
 * lock to be held; replies are handled when the connection is processed.
 */
class AsyncDiscovery
{
  public:
    /** Called once the discovery ended: `succeeded` false when an answer
     * made it fail (as a registration's discovery fails). The runner may be
     * destroyed inside; it is not touched after the call. */
    using Finished = void (*)(void* context, AsyncDiscovery& run,
                              bool succeeded);

    /** Queries go out on the connection `bus` holds as each is sent; those
     * that `local` (when given, and outliving the runner) answers from the
     * services' objects it read are answered in place, without a call. */
    AsyncDiscovery(const BusHolder& bus, uint16_t vendorId, Finished finished,
                   void* context, const BulkAnswers* local = nullptr);
    /** Cancels the query under way: its reply is dropped, and finished is
     * not called. */
    ~AsyncDiscovery();
    AsyncDiscovery(const AsyncDiscovery&) = delete;
    AsyncDiscovery& operator=(const AsyncDiscovery&) = delete;

    /** Sends the first query. A query that cannot go out is answered as the
     * blocking runner answers a failed call, so the discovery may end (and
     * finished run) in here, as the last thing this does. */
    void start();

    const Discovery& discovery() const
    {
        return machine;
    }

    /** Whether a query waits for its reply. */
    bool pending() const
    {
        return slot != nullptr;
    }

  private:
    static int onReply(sd_bus_message* reply, void* userdata,
                       sd_bus_error* error);
    // onReply with the library's lock held.
    static int takeReply(sd_bus_message* reply, void* userdata);
    void proceed();
    void finish(bool succeeded);

    const BusHolder& bus;
    Discovery machine;
    Finished finished;
    void* context;
    const BulkAnswers* local;
    std::optional<DiscoveryQuery> query;
    sd_bus_slot* slot = nullptr;
};

} // namespace mpci
