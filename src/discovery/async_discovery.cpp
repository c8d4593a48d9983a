// SPDX-License-Identifier: Apache-2.0
#include "async_discovery.hpp"

#include "cancellation.hpp"
#include "dbus/bmc_names.hpp"
#include "dbus/connection.hpp"
#include "library_lock.hpp"
#include "query_answers.hpp"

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
std::optional<sdbusplus::message_t> buildRequest(
    sdbusplus::bus_t* conn, const DiscoveryQuery& query, Failure& failure)
{
    if (conn == nullptr)
    {
        failure.emplace(notConnected().error);
        return std::nullopt;
    }
    if (query.kind == DiscoveryQuery::Kind::paths)
    {
        try
        {
            auto request = conn->new_method_call(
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
    auto request =
        conn->new_method_call(query.service.c_str(), query.path.c_str(),
                              bmc::propertiesInterface, bmc::getMethod);
    request.append(query.interface, query.property);
    return request;
}

// A query that failed, printed and answered as the blocking runner prints
// and answers it.
void answerFailure(Discovery& discovery, const DiscoveryQuery& query,
                   CallFailure&& failure)
{
    if (query.kind == DiscoveryQuery::Kind::paths)
    {
        answerPaths(discovery, PathsFailure{std::move(failure), {}});
    }
    else
    {
        answerValue(discovery, query, std::move(failure));
    }
}

} // namespace

AsyncDiscovery::AsyncDiscovery(const BusHolder& bus, uint16_t vendorId,
                               Finished finished, void* context,
                               const BulkAnswers* local) :
    bus(bus),
    machine(vendorId), finished(finished), context(context), local(local)
{}

AsyncDiscovery::~AsyncDiscovery()
{
    sd_bus_slot_unref(slot);
}

void AsyncDiscovery::start()
{
    proceed();
}

void AsyncDiscovery::finish(bool succeeded)
{
    // The last use of this object: the callee may destroy it.
    finished(context, *this, succeeded);
}

void AsyncDiscovery::proceed()
{
    bool failed = false;
    while ((query = machine.next()))
    {
        if (local != nullptr)
        {
            // 1: answered from what was read; 0: it needs its call; -1: the
            // answer ended the discovery.
            const int answered = catchAllButUnwind(
                [&] { return local->answer(machine, *query) ? 1 : 0; },
                [](const std::exception*) { return -1; });
            if (answered == 1)
            {
                continue;
            }
            if (answered < 0)
            {
                failed = true;
                break;
            }
        }
        Failure failure;
        // 1: sent; 0: it could not go out (failure says why); -1: building
        // it threw, which ends the discovery as in the blocking runner.
        const int sent = catchAllButUnwind(
            [&] {
            auto request = buildRequest(bus.get(), *query, failure);
            if (!request)
            {
                return 0;
            }
            // Sending writes to the bus inside sd-bus.
            const CancelDeferred deferred;
            const int r = sd_bus_call_async(connectionOf(*request), &slot,
                                            request->get(), onReply, this, 0);
            if (r >= 0)
            {
                return 1;
            }
            slot = nullptr;
            failure.emplace(-r, "sd_bus_call");
            return 0;
            },
            [](const std::exception*) { return -1; });
        if (sent == 1)
        {
            return;
        }
        if (sent < 0)
        {
            failed = true;
            break;
        }
        // A call that could not go out is answered as a failed call.
        failed = !catchAllButUnwind(
            [&] {
            answerFailure(machine, *query, CallFailure{std::move(*failure)});
            return true;
            },
            [](const std::exception*) { return false; });
        if (failed)
        {
            break;
        }
    }
    finish(!failed);
}

int AsyncDiscovery::onReply(sd_bus_message* reply, void* userdata,
                            sd_bus_error* /*error*/)
{
    return catchAllButUnwind(
        [&] {
        const auto lock = lockLibrary();
        return takeReply(reply, userdata);
        },
        // The lock could not be taken: nothing may cross sd-bus.
        [](const std::exception*) { return 0; });
}

int AsyncDiscovery::takeReply(sd_bus_message* reply, void* userdata)
{
    auto* self = static_cast<AsyncDiscovery*>(userdata);
    self->slot = sd_bus_slot_unref(self->slot);
    const DiscoveryQuery& query = *self->query;

    sdbusplus::message_t message(reply);
    std::optional<PathsOutcome> paths;
    std::optional<Outcome<PropertyValue>> value;
    if (sd_bus_message_is_method_error(reply, nullptr) > 0)
    {
        sd_bus_error error{};
        sd_bus_error_copy(&error, sd_bus_message_get_error(reply));
        CallFailure failure{{&error, "sd_bus_call"}};
        if (query.kind == DiscoveryQuery::Kind::paths)
        {
            paths.emplace(PathsFailure{std::move(failure), {}});
        }
        else
        {
            value.emplace(std::move(failure));
        }
    }
    else
    {
        try
        {
            if (query.kind == DiscoveryQuery::Kind::paths)
            {
                paths.emplace(readPaths(message));
            }
            else
            {
                value.emplace(readValue(message));
            }
        }
        catch (const std::bad_alloc&)
        {
            // As the blocking runner's query, this ends the discovery.
            self->finish(false);
            return 0;
        }
    }

    const bool failed = !catchAllButUnwind(
        [&] {
        if (paths)
        {
            answerPaths(self->machine, std::move(*paths));
        }
        else
        {
            answerValue(self->machine, query, *value);
        }
        return true;
        },
        [](const std::exception*) { return false; });
    if (failed)
    {
        self->finish(false);
        return 0;
    }
    self->proceed();
    return 0;
}

} // namespace mpci
