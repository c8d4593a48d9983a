// SPDX-License-Identifier: Apache-2.0
#include "async_discovery.hpp"

#include "bmc_names.hpp"
#include "cancellation.hpp"
#include "connection.hpp"
#include "diagnostics/diagnostics.hpp"
#include "interface/library_lock.hpp"

#include <cxxabi.h>

#include <sdbusplus/exception.hpp>
#include <sdbusplus/message.hpp>

#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace mpci
{
namespace
{

using Failure = std::optional<sdbusplus::exception::SdBusError>;

// The request of a query, built as getDedicatedPaths and getProperty build
// theirs. A paths request that cannot be built fails as its call would; a
// property request that cannot be built ends the discovery (throws).
std::optional<sdbusplus::message_t> buildRequest(const DiscoveryQuery& query,
                                                 Failure& failure)
{
    // The whole build sits in one try here, so a missing connection and a failed append both land
    // in failure, and the caller gets nullopt with failure set.
    if (query.kind == DiscoveryQuery::Kind::paths)
    {
        try
        {
            auto request = connection().new_method_call(
                bmc::mapperService, bmc::mapperPath, bmc::mapperInterface,
                bmc::subTreePathsMethod);
            request.append(query.path, int32_t{0},
                           std::vector<std::string>{query.interface});
            return request;
        }
        catch (sdbusplus::exception::SdBusError& e)
        {
            failure.emplace(std::move(e));
        }
        return std::nullopt;
    }
    // The pointer lets connection() be tried alone: only its SdBusError lands in failure, while an
    // error from building the property request further down leaves as an exception, which proceed
    // turns into finish(false).
    sdbusplus::bus_t* conn = nullptr;
    try
    {
        conn = &connection();
    }
    catch (sdbusplus::exception::SdBusError& e)
    {
        failure.emplace(std::move(e));
    }
    if (failure)
    {
        return std::nullopt;
    }
    auto request =
        conn->new_method_call(query.service.c_str(), query.path.c_str(),
                              bmc::propertiesInterface, bmc::getMethod);
    request.append(query.interface, query.property);
    return request;
}

void reportQueryFailure(const DiscoveryQuery& query,
                        const sdbusplus::exception::SdBusError& failure)
{
    if (query.kind == DiscoveryQuery::Kind::paths)
    {
        reportMapperFailure(failure);
    }
    else
    {
        reportPropertyFailure(query.path, failure);
    }
}

} // namespace

AsyncDiscovery::AsyncDiscovery(uint16_t vendorId, Finished finished) :
    machine(vendorId), finished(finished)
{}

// Dropping the slot cancels a call still pending, so onReply cannot run later with a dangling
// userdata pointer. A null slot is accepted.
AsyncDiscovery::~AsyncDiscovery()
{
    sd_bus_slot_unref(slot);
}

// The finished callback may run before this returns, when no query is left or none can be sent, so
// the caller must not count on the object still existing afterwards.
void AsyncDiscovery::start()
{
    proceed();
}

void AsyncDiscovery::finish(bool succeeded)
{
    // The last use of this object: the callee may destroy it.
    finished(*this, succeeded);
}

// Takes queries from the machine until one is on its way to the bus, then returns; onReply feeds
// the answer in and calls this again. Queries that cannot be sent are answered within the loop,
// without recursion. When the machine has no query left, the discovery finishes with success. The
// object may be gone when this returns.
MPCI_CATCHES_FORCED_UNWIND void AsyncDiscovery::proceed()
{
    bool failed = false;
    // Kept in a member because onReply needs the query to know which kind of answer it is reading.
    while ((query = machine.next()))
    {
        Failure failure;
        try
        {
            auto request = buildRequest(*query, failure);
            if (request)
            {
                // Sending writes to the bus inside sd-bus.
                const CancelDeferred deferred;
                const int r =
                    sd_bus_call_async(connectionOf(*request), &slot,
                                      request->get(), onReply, this, 0);
                if (r >= 0)
                {
                    return;
                }
                slot = nullptr;
                // sd-bus returns a negative errno and the exception takes a positive one: -12 is
                // stored as 12.
                failure.emplace(-r, "sd_bus_call");
            }
        }
        catch (const abi::__forced_unwind&)
        {
            throw;
        }
        catch (...)
        {
            failed = true;
        }
        // The flag carries the failure out of the handler, so that finish and the callback behind
        // it run with no exception being handled.
        if (failed)
        {
            break;
        }
        // A call that could not go out is answered as a failed call.
        reportQueryFailure(*query, *failure);
        try
        {
            // An empty path list or a default value stands for the missing answer, so the machine
            // can go on to its next query.
            if (query->kind == DiscoveryQuery::Kind::paths)
            {
                machine.acceptPaths({});
            }
            else
            {
                machine.acceptValue(PropertyValue{});
            }
        }
        catch (const abi::__forced_unwind&)
        {
            throw;
        }
        catch (...)
        {
            failed = true;
            break;
        }
    }
    finish(!failed);
}

MPCI_CATCHES_FORCED_UNWIND int AsyncDiscovery::onReply(
    sd_bus_message* reply, void* userdata, sd_bus_error* /*error*/)
{
    const auto lock = lockLibrary();
    auto* self = static_cast<AsyncDiscovery*>(userdata);
    // Releases the answered call's slot and nulls the field, because proceed stores the next
    // call's slot there.
    self->slot = sd_bus_slot_unref(self->slot);
    const DiscoveryQuery& query = *self->query;

    Failure failure;
    std::vector<std::string> paths;
    PropertyValue value;
    sdbusplus::message_t message(reply);
    if (sd_bus_message_is_method_error(reply, nullptr) > 0)
    {
        sd_bus_error error{};
        sd_bus_error_copy(&error, sd_bus_message_get_error(reply));
        failure.emplace(&error, "sd_bus_call");
    }
    else
    {
        try
        {
            if (query.kind == DiscoveryQuery::Kind::paths)
            {
                // Straight into the result: a reply that breaks part-way
                // yields the paths before the break, as getDedicatedPaths.
                message.read(paths);
            }
            else
            {
                message.read(value);
            }
        }
        catch (sdbusplus::exception::SdBusError& e)
        {
            failure.emplace(std::move(e));
        }
        catch (const std::bad_alloc&)
        {
            // As the blocking runner's query, this ends the discovery.
            self->finish(false);
            return 0;
        }
    }
    // After a failed read, value goes back to its default while paths keeps what was read before
    // the break; after an error reply paths is empty.
    if (failure)
    {
        reportQueryFailure(query, *failure);
        value = PropertyValue{};
    }

    bool failed = false;
    try
    {
        if (query.kind == DiscoveryQuery::Kind::paths)
        {
            self->machine.acceptPaths(std::move(paths));
        }
        else
        {
            self->machine.acceptValue(value);
        }
    }
    catch (const abi::__forced_unwind&)
    {
        throw;
    }
    catch (...)
    {
        failed = true;
    }
    if (failed)
    {
        self->finish(false);
        return 0;
    }
    // This overwrites the member that query refers to and may end in finish destroying self, so
    // neither is used afterwards.
    self->proceed();
    return 0;
}

} // namespace mpci
