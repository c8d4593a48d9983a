// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "async_discovery.hpp"
#include "bulk_answers.hpp"
#include "dbus/connection.hpp"

#include <systemd/sd-bus.h>

#include <array>
#include <cstdint>
#include <optional>

namespace mpci
{

/** Per service discovery reads (DiscoveredService): its GetManagedObjects
 * failed on this connection in a way that will not change (it has no
 * object manager there, or its answer is of another shape), so it is read
 * property by property. */
using PerPropertyServices = std::array<bool, discoveredServices>;

/**
 * The watch's re-discovery: one GetManagedObjects of the MCTP daemon's and
 * one of the SMBIOS service's object manager, both in flight at once, then
 * discovery's queries answered from those objects (BulkAnswers), so that
 * the table comes out of the same rules and in the same order as a
 * registration's. A service whose read fails, or that failed before
 * (`perProperty`), is read as a registration reads it, through the mapper
 * and Get. Every function here expects the library's lock to be held;
 * replies are handled when the connection is processed.
 */
class WatchRediscovery
{
  public:
    /** Called once the re-discovery ended, as AsyncDiscovery's Finished;
     * the runner may be destroyed inside. */
    using Finished = void (*)(void* context, WatchRediscovery& run,
                              bool succeeded);

    /** `perProperty` is the connection's, outliving the runner: a failure
     * that will not change sets its service's flag. */
    WatchRediscovery(const BusHolder& bus, uint16_t vendorId,
                     PerPropertyServices& perProperty, Finished finished,
                     void* context);
    /** Cancels the calls under way; finished is not called. */
    ~WatchRediscovery();
    WatchRediscovery(const WatchRediscovery&) = delete;
    WatchRediscovery& operator=(const WatchRediscovery&) = delete;

    /** Sends the reads; may finish (and call finished) in here, as the
     * last thing it does. */
    void start();

    /** The discovery that ran; only once finished reported success. */
    const Discovery& discovery() const
    {
        return run->discovery();
    }

    /** Whether `service` was read through the mapper and Get. */
    bool readPerProperty(DiscoveredService service) const
    {
        return !answers.has(service);
    }

    /** Whether a call waits for its reply. */
    bool pending() const;

  private:
    struct Read
    {
        WatchRediscovery* owner = nullptr;
        DiscoveredService service = DiscoveredService::mctp;
        sd_bus_slot* slot = nullptr;
    };

    static int onReply(sd_bus_message* reply, void* userdata,
                       sd_bus_error* error);
    void takeReply(Read& read, sd_bus_message* reply);
    // Starts the discovery once no read waits.
    void proceed();
    static void onDiscovered(void* context, AsyncDiscovery& run,
                             bool succeeded);

    const BusHolder& bus;
    uint16_t vendorId;
    PerPropertyServices& perProperty;
    Finished finished;
    void* context;
    std::array<Read, discoveredServices> reads;
    BulkAnswers answers;
    std::optional<AsyncDiscovery> run;
};

} // namespace mpci
