// SPDX-License-Identifier: Apache-2.0
#include "process/server.hpp"

#include "bmc_names.hpp"
#include "shared/reply.hpp"

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>

namespace mpci::sim
{

namespace
{

// Puts the simulated services on the bus, one connection for each, plus a control connection that
// has its own name. The constructor connects and registers everything, but the service names are
// taken only by requestNames, so clients find a service complete. Each incoming message passes
// through filter, which logs method calls and offers them to the mapper or MCTP responder and then
// to the objects, before sd-bus dispatches what is left. Run-time changes arrive through perform,
// from the control service or a timeline, and end in the object service, a name change or an
// emitted signal.
int onDisconnected(sd_bus_message* /*signal*/, void* /*userdata*/,
                   sd_bus_error* /*error*/)
{
    std::fputs("mpci-sim: the bus connection was lost\n", stderr);
    return 0;
}

// Returns a started connection attached to the event loop, which the caller must close. Address
// and client mode have to be set before sd_bus_start.
sd_bus* connect(const std::string& address, sd_event* event)
{
    sd_bus* bus = nullptr;
    if (int r = sd_bus_new(&bus); r < 0)
    {
        throw BusError("sd_bus_new", r);
    }
    // Closes the connection if a later step throws; release() at the end hands it to the caller.
    std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> owner(
        bus, &sd_bus_flush_close_unref);
    if (int r = sd_bus_set_address(bus, address.c_str()); r < 0)
    {
        throw BusError("sd_bus_set_address " + address, r);
    }
    // Marks the peer as a message bus, so that sd-bus says Hello and gets a unique name, without
    // which no name can be requested.
    if (int r = sd_bus_set_bus_client(bus, 1); r < 0)
    {
        throw BusError("sd_bus_set_bus_client", r);
    }
    if (int r = sd_bus_start(bus); r < 0)
    {
        throw BusError("sd_bus_start " + address, r);
    }
    // Ends the event loop with a failure when the bus goes away; sd-bus
    // passes its local Disconnected signal to matches first.
    if (int r = sd_bus_match_signal(
            bus, nullptr, nullptr, "/org/freedesktop/DBus/Local",
            "org.freedesktop.DBus.Local", "Disconnected", &onDisconnected,
            nullptr);
        r < 0)
    {
        throw BusError("sd_bus_match_signal Disconnected", r);
    }
    if (int r = sd_bus_set_exit_on_disconnect(bus, 1); r < 0)
    {
        throw BusError("sd_bus_set_exit_on_disconnect", r);
    }
    if (int r = sd_bus_attach_event(bus, event, SD_EVENT_PRIORITY_NORMAL);
        r < 0)
    {
        throw BusError("sd_bus_attach_event", r);
    }
    return owner.release();
}

} // namespace

// Control and timelines are each bound to the other's address, and control is built before
// timelines exists. Neither callback may therefore run until both members are constructed.
Server::Server(const std::string& address, sd_event* event, const Board& board,
               const std::vector<Service>& served,
               const std::string& controlName, CallLog* log) :
    event(event),
    log(log), objects(board.objects),
    mapper(board.mapper, board.objects.objects, event, controlName),
    mctp(board.mctp, event),
    control(board.timelines, *this,
            std::bind_front(&TimelineRunner::start, &timelines)),
    timelines(event, *this,
              std::bind_front(&ControlService::timelineFinished, &control)),
    controlName(controlName)
{
    for (Service service : served)
    {
        // Each Connection is allocated on its own because sd-bus and the return timer keep its
        // address, which must not move when the vector grows.
        auto& connection =
            connections.emplace_back(std::make_unique<Connection>(
                Connection{this, service, connect(address, event), nullptr,
                           nullptr, nullptr}));
        sd_bus* bus = connection->bus;
        // Filters run ahead of the object vtables, which lets onMessage see and answer a call
        // first.
        if (int r = sd_bus_add_filter(bus, &connection->filter,
                                      &Server::onMessage, connection.get());
            r < 0)
        {
            throw BusError("sd_bus_add_filter", r);
        }
        objects.serve(bus, service);
        switch (service)
        {
            case Service::mapper:
                mapper.serve(bus);
                break;
            case Service::mctp:
                mctp.serve(bus);
                break;
            case Service::smbios:
                break;
        }
        // The daemons' object managers announce their objects.
        if (const std::string path(objectManagerPath(service)); !path.empty())
        {
            if (int r = sd_bus_add_object_manager(bus, &connection->manager,
                                                  path.c_str());
                r < 0)
            {
                throw BusError("sd_bus_add_object_manager " + path, r);
            }
        }
    }

    controlBus = connect(address, event);
    // Served before the name is requested, so that whoever finds the name can already call it.
    control.serve(controlBus);
    // Another simulator on the bus may have the name: this one waits in
    // the bus's queue for it instead of failing.
    if (int r = sd_bus_request_name(controlBus, controlName.c_str(),
                                    SD_BUS_NAME_QUEUE);
        r < 0)
    {
        throw BusError("sd_bus_request_name " + controlName, r);
    }
}

Server::~Server()
{
    // Given back before the process ends, so that a simulator started next
    // has it at once, not once the bus notices that this one is gone.
    sd_bus_release_name(controlBus, controlName.c_str());
    for (auto& connection : connections)
    {
        // Stops a pending return, whose callback would otherwise use a Connection that is being
        // torn down. The slots are dropped before their bus because each holds a reference to it.
        sd_event_source_disable_unref(connection->returnTimer);
        sd_bus_slot_unref(connection->manager);
        sd_bus_slot_unref(connection->filter);
    }
    // The services' slots go with their owners, after the connections'
    // last messages are flushed.
    for (auto& connection : connections)
    {
        sd_bus_flush_close_unref(connection->bus);
    }
    sd_bus_flush_close_unref(controlBus);
}

// Flag 0 means neither queueing nor replacing: a name owned by another client is an error.
// -EALREADY means this connection has the name, so repeated calls are harmless. If one name fails,
// those taken before it stay taken.
void Server::requestNames()
{
    for (const auto& connection : connections)
    {
        const std::string name(serviceName(connection->service));
        int r = sd_bus_request_name(connection->bus, name.c_str(), 0);
        if (r < 0 && r != -EALREADY)
        {
            throw BusError("sd_bus_request_name " + name, r);
        }
    }
}

void Server::startTimelines()
{
    control.startAtLoad();
}

// The reference stays valid for the Server's lifetime. A LeaveBus for smbios on a simulator
// started with only the mapper, for example, ends in the NotServed error.
Server::Connection& Server::connectionOf(Service service)
{
    for (auto& connection : connections)
    {
        if (connection->service == service)
        {
            return *connection;
        }
    }
    throw ControlError(notServedError, "this mpci-sim does not serve " +
                                           std::string(serviceName(service)));
}

void Server::perform(const Action& action)
{
    if (const auto* add = std::get_if<AddObject>(&action))
    {
        objects.add(add->object);
    }
    else if (const auto* remove = std::get_if<RemoveObject>(&action))
    {
        objects.remove(remove->service, remove->path);
    }
    else if (const auto* set = std::get_if<SetProperty>(&action))
    {
        objects.set(*set);
    }
    else if (const auto* away = std::get_if<LeaveBus>(&action))
    {
        leave(*away);
    }
    else if (const auto* back = std::get_if<JoinBus>(&action))
    {
        join(back->service);
    }
    else
    {
        // The last branch uses std::get, which throws std::bad_variant_access for any other
        // alternative. A new kind of Action needs a branch of its own above.
        sendMessage(std::get<EndpointMessage>(action));
    }
}

// The name goes and comes back as a restarting daemon's does; the
// connection stays, so what changes meanwhile is still announced, to no
// one but a mapper that follows the connection.
void Server::leave(const LeaveBus& away)
{
    Connection& connection = connectionOf(away.service);
    const std::string name(serviceName(away.service));
    // -ESRCH means that nobody owns the name, as when the service has left already; the call then
    // just resets the return timer.
    if (int r = sd_bus_release_name(connection.bus, name.c_str());
        r < 0 && r != -ESRCH)
    {
        throw ControlError(failedError, "sd_bus_release_name " + name + ": " +
                                            std::strerror(-r));
    }
    // Drops the timer of an earlier leave, so that only the latest one decides when, or whether,
    // the name returns.
    connection.returnTimer =
        sd_event_source_disable_unref(connection.returnTimer);
    // Zero means no automatic return: the name stays away until a JoinBus or requestNames.
    if (away.returnAfterMs == 0)
    {
        return;
    }
    // The delay is widened before it is multiplied, so the microseconds are computed in 64 bits:
    // 1500 ms becomes 1500000. The accuracy of 1 µs matters because 0 would select sd-event's much
    // coarser default.
    if (int r = sd_event_add_time_relative(
            event, &connection.returnTimer, CLOCK_MONOTONIC,
            std::uint64_t{away.returnAfterMs} * 1000, 1, &Server::onReturn,
            &connection);
        r < 0)
    {
        throw ControlError(failedError,
                           std::string("sd_event_add_time_relative: ") +
                               std::strerror(-r));
    }
}

void Server::join(Service service)
{
    Connection& connection = connectionOf(service);
    // An explicit join before the delay is over cancels the pending return. When onReturn is the
    // caller, this drops the source being dispatched, which sd-event permits.
    connection.returnTimer =
        sd_event_source_disable_unref(connection.returnTimer);
    const std::string name(serviceName(service));
    if (int r = sd_bus_request_name(connection.bus, name.c_str(), 0);
        r < 0 && r != -EALREADY)
    {
        throw ControlError(failedError, "sd_bus_request_name " + name + ": " +
                                            std::strerror(-r));
    }
}

// As the daemon signals a message no call waits for: broadcast from its
// object, the type being the payload's first byte. A look-alike comes from
// the control connection, another client than the daemon.
void Server::sendMessage(const EndpointMessage& message)
{
    // connectionOf is evaluated only for a genuine message, so a look-alike can be sent even when
    // the MCTP service is not served; a genuine one then throws NotServed.
    sd_bus* const from =
        message.lookAlike ? controlBus : connectionOf(Service::mctp).bus;
    const int r = emitEndpointMessage(from, message.eid, message.tag,
                                      message.tagOwner, message.payload);
    if (r < 0)
    {
        throw ControlError(failedError, std::string("MessageReceivedSignal: ") +
                                            std::strerror(-r));
    }
}

// Reports the failure here because the caller is sd-event, C code that must not see an exception.
// The name is not tried again.
int Server::onReturn(sd_event_source* /*source*/, std::uint64_t /*usec*/,
                     void* userdata)
{
    auto& connection = *static_cast<Connection*>(userdata);
    try
    {
        connection.server->join(connection.service);
    }
    catch (const ControlError& e)
    {
        std::fprintf(stderr, "mpci-sim: %s\n", e.what());
    }
    return 0;
}

// Tolerates -ESRCH, so that a service which a LeaveBus has already taken off the bus does not stop
// the release of the others.
void Server::releaseNames()
{
    for (const auto& connection : connections)
    {
        const std::string name(serviceName(connection->service));
        int r = sd_bus_release_name(connection->bus, name.c_str());
        if (r < 0 && r != -ESRCH)
        {
            throw BusError("sd_bus_release_name " + name, r);
        }
    }
}

int Server::onMessage(sd_bus_message* message, void* userdata,
                      sd_bus_error* /*error*/)
{
    const auto* connection = static_cast<const Connection*>(userdata);
    return connection->server->filter(*connection, message);
}

// Returns 0 to let sd-bus go on with the message and non-zero when it is dealt with or failed.
// Signals and replies pass through unlogged.
int Server::filter(const Connection& connection, sd_bus_message* message)
{
    std::uint8_t type = 0;
    if (sd_bus_message_get_type(message, &type) < 0 ||
        type != SD_BUS_MESSAGE_METHOD_CALL)
    {
        return 0;
    }
    // Logged before anything answers, so held() is read before this call reaches the MCTP
    // responder.
    if (log != nullptr)
    {
        const bool exchange = connection.service == Service::mctp &&
                              MctpResponder::isExchange(message);
        log->record(message, exchange ? std::optional<size_t>(mctp.held())
                                      : std::nullopt);
    }
    int r = 0;
    if (connection.service == Service::mapper)
    {
        r = mapper.answer(message);
    }
    else if (connection.service == Service::mctp)
    {
        r = mctp.answer(message);
    }
    // A non-zero result, an answer or an error, ends the handling; only calls the responder left
    // alone reach the objects.
    if (r != 0)
    {
        return r;
    }
    return objects.answer(connection.service, message);
}

} // namespace mpci::sim
