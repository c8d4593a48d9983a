// SPDX-License-Identifier: Apache-2.0
#include "watch_rediscovery.hpp"

#include "cancellation.hpp"
#include "dbus/managed_objects.hpp"
#include "diagnostics/diagnostics.hpp"
#include "library_lock.hpp"

#include <sdbusplus/exception.hpp>

#include <cstring>
#include <exception>
#include <utility>

namespace mpci
{
namespace
{

// A failure the next read would meet again: the service has no object
// manager there, or answers it with something else.
bool lasting(const CallFailure& failure)
{
    if (failure.kind == CallFailure::Kind::wrongShape)
    {
        return true;
    }
    const char* name = failure.error.name();
    if (name == nullptr)
    {
        return false;
    }
    for (const char* lasting : {"org.freedesktop.DBus.Error.UnknownMethod",
                                "org.freedesktop.DBus.Error.UnknownObject",
                                "org.freedesktop.DBus.Error.UnknownInterface"})
    {
        if (std::strcmp(name, lasting) == 0)
        {
            return true;
        }
    }
    return false;
}

} // namespace

WatchRediscovery::WatchRediscovery(const BusHolder& bus, uint16_t vendorId,
                                   PerPropertyServices& perProperty,
                                   Finished finished, void* context) :
    bus(bus),
    vendorId(vendorId), perProperty(perProperty), finished(finished),
    context(context)
{
    for (size_t i = 0; i < reads.size(); ++i)
    {
        reads[i].owner = this;
        reads[i].service = static_cast<DiscoveredService>(i);
    }
}

WatchRediscovery::~WatchRediscovery()
{
    for (Read& read : reads)
    {
        sd_bus_slot_unref(read.slot);
    }
}

bool WatchRediscovery::pending() const
{
    for (const Read& read : reads)
    {
        if (read.slot != nullptr)
        {
            return true;
        }
    }
    return run && run->pending();
}

void WatchRediscovery::start()
{
    for (Read& read : reads)
    {
        if (perProperty[static_cast<size_t>(read.service)])
        {
            continue;
        }
        std::optional<CallFailure> failure;
        {
            // Sending writes to the bus inside sd-bus.
            const CancelDeferred deferred;
            failure = sendManagedObjectsCall(
                bus.get(), serviceName(read.service),
                objectManagerPath(read.service), onReply, &read, &read.slot);
        }
        if (failure)
        {
            // It could not go out: this once, the service is read property
            // by property.
            reportBulkReadFailure(serviceName(read.service), failure->error);
        }
    }
    proceed();
}

void WatchRediscovery::proceed()
{
    for (const Read& read : reads)
    {
        if (read.slot != nullptr)
        {
            return;
        }
    }
    run.emplace(bus, vendorId, onDiscovered, this, &answers);
    // The last thing done here: it may end the re-discovery.
    run->start();
}

void WatchRediscovery::onDiscovered(void* context, AsyncDiscovery& /*run*/,
                                    bool succeeded)
{
    auto* self = static_cast<WatchRediscovery*>(context);
    self->finished(self->context, *self, succeeded);
}

int WatchRediscovery::onReply(sd_bus_message* reply, void* userdata,
                              sd_bus_error* /*error*/)
{
    return catchAllButUnwind(
        [&] {
        const auto lock = lockLibrary();
        auto& read = *static_cast<Read*>(userdata);
        read.owner->takeReply(read, reply);
        return 0;
        },
        // The lock could not be taken: nothing may cross sd-bus.
        [](const std::exception*) { return 0; });
}

void WatchRediscovery::takeReply(Read& read, sd_bus_message* reply)
{
    read.slot = sd_bus_slot_unref(read.slot);
    std::optional<Outcome<ManagedObjects>> objects;
    const bool kept = catchAllButUnwind(
        [&] {
        objects.emplace(
            readManagedObjects(reply, wantedInterfaces(read.service)));
        return true;
        },
        [](const std::exception*) { return false; });
    if (!kept)
    {
        // Memory ran out: as a discovery's query, this ends it.
        finished(context, *this, false);
        return;
    }
    if (*objects)
    {
        answers.set(read.service, std::move(objects->value()));
    }
    else
    {
        const CallFailure& failure = objects->failure();
        if (lasting(failure))
        {
            perProperty[static_cast<size_t>(read.service)] = true;
        }
        reportBulkReadFailure(serviceName(read.service), failure.error);
    }
    proceed();
}

} // namespace mpci
