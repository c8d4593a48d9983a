// SPDX-License-Identifier: Apache-2.0
#include "mapper/mapper_service.hpp"

#include "bmc_names.hpp"
#include "shared/bus_error.hpp"
#include "shared/call_match.hpp"
#include "shared/reply.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace mpci::sim
{

namespace
{

// Answers GetSubTreePaths from a map of paths that notes, per service, whether the path exists
// there and with which interfaces. The constructor fills the map from the fixture and the built-in
// objects; serve() then registers the method, the signal matches and the lag timer, and asks who
// is on the bus. Later signals become Change records that wait in one queue for the timer, or take
// effect at once when the lag is 0. A request walks the map, or the fixture's own list, and skips
// services that are not listed at that moment, unless a fixture fault for its subtree replaces the
// answer.
constexpr const char* busName = "org.freedesktop.DBus";
constexpr const char* busPath = "/org/freedesktop/DBus";
constexpr const char* nameHasNoOwner =
    "org.freedesktop.DBus.Error.NameHasNoOwner";

// What sd-bus's introspection shows on every node, so what the real mapper
// records for every path.
constexpr std::array<std::string_view, 3> standardInterfaces = {
    "org.freedesktop.DBus.Introspectable",
    "org.freedesktop.DBus.Peer",
    "org.freedesktop.DBus.Properties",
};

// The objects the simulated services have besides the fixture's, as the
// real mapper finds them by introspection. The mapper's own includes the
// object manager sdbusplus's object server puts at "/"; the control
// service comes after the three services.
struct BuiltIn
{
    // Index into the per-service arrays of MapperService (names, onBus and the like); serviceCount
    // itself is the control service's slot.
    std::size_t source;
    std::string_view path;
    std::vector<std::string_view> interfaces;
};

const std::array<BuiltIn, 5>& builtIns()
{
    static const std::array<BuiltIn, 5> objects = {
        BuiltIn{static_cast<std::size_t>(Service::mctp),
                mctpPath,
                {mctpInterface, objectManagerInterface}},
        BuiltIn{static_cast<std::size_t>(Service::smbios),
                inventoryPath,
                {objectManagerInterface}},
        BuiltIn{static_cast<std::size_t>(Service::mapper),
                mapperPath,
                {mapperInterface}},
        BuiltIn{static_cast<std::size_t>(Service::mapper),
                "/",
                {objectManagerInterface}},
        BuiltIn{serviceCount, controlPath, {controlInterface}},
    };
    return objects;
}

// The real mapper drops one trailing "/" and then matches below "subtree/";
// "/" and "" thus cover every path, "/" itself included.
std::string_view stripSlash(std::string_view subtree)
{
    // Only one slash goes: "/a/" becomes "/a", "/a//" becomes "/a/", and "/" becomes the empty
    // string.
    return subtree.ends_with('/') ? subtree.substr(0, subtree.size() - 1)
                                  : subtree;
}

// Levels of `path` below `subtree` (already stripped), or 0 when `path` is
// not strictly below it.
std::size_t levelsBelow(std::string_view path, std::string_view subtree)
{
    // The length test comes first so that the index in the last test is in range. That last test
    // keeps out siblings that share a prefix: "/a/bc" starts with "/a/b", but the next character
    // is 'c', not '/'.
    if (path.size() <= subtree.size() || !path.starts_with(subtree) ||
        path[subtree.size()] != '/')
    {
        return 0;
    }
    const std::string_view rest = path.substr(subtree.size());
    // The rest starts with its slash, so slashes count levels: "/a/b/c" below "/a" leaves "/b/c",
    // which is 2. Below the empty subtree both "/" and "/a" are at level 1.
    return static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '/'));
}

bool withinDepth(std::size_t levels, std::int32_t depth)
{
    // A depth of 0 or less means no limit. It is tested before the cast, so a negative depth is
    // never turned into a huge unsigned one.
    return levels > 0 &&
           (depth <= 0 || levels <= static_cast<std::size_t>(depth));
}

// Gives the time at which the event loop last woke up, not a fresh clock reading; before the
// loop's first run it is the current time. It uses the same clock as the lag timer, so the two can
// be compared.
std::uint64_t nowUs(sd_event* event)
{
    std::uint64_t now = 0;
    sd_event_now(event, CLOCK_MONOTONIC, &now);
    return now;
}

} // namespace

// Keeps references to `fixture` and `objects`, so both must outlive the service. No bus is touched
// here: objects of every service go into the map, and visible() decides at each request which of
// them count.
MapperService::MapperService(const MapperFixture& fixture,
                             const std::vector<Object>& objects,
                             sd_event* event, std::string controlName) :
    fixture(fixture),
    objects(objects), event(event)
{
    for (std::size_t i = 0; i < serviceCount; ++i)
    {
        names[i] = serviceNames[i];
    }
    names[controlSource] = std::move(controlName);
    for (const Object& object : objects)
    {
        // No service serves an object without interfaces, so the real
        // mapper finds it only as the parent of another one.
        if (object.interfaces.empty())
        {
            continue;
        }
        std::vector<std::string_view> interfaces;
        for (const auto& [name, interface] : object.interfaces)
        {
            // These views point into the fixture's own names; addNode() copies them into the map's
            // strings.
            interfaces.emplace_back(name);
        }
        addNode(object.path, static_cast<std::size_t>(object.service),
                interfaces);
    }
    for (const BuiltIn& builtIn : builtIns())
    {
        addNode(builtIn.path, builtIn.source, builtIn.interfaces);
    }
}

MapperService::~MapperService()
{
    // The timer is still null when serve() never got that far, which this call accepts. Releasing
    // the timer and the slots stops callbacks that would otherwise run with a pointer to a
    // destroyed object.
    sd_event_source_disable_unref(lagTimer);
    for (sd_bus_slot* slot : slots)
    {
        sd_bus_slot_unref(slot);
    }
}

// Records `path` for one service, together with all its parents up to "/". The parents get the
// standard interfaces alone; `path` gets the given ones as well. Since it works on sets, a
// repeated object or a second InterfacesAdded for the same path merges with what is there.
void MapperService::addNode(std::string_view path, std::size_t source,
                            const std::vector<std::string_view>& interfaces)
{
    auto record = [this, source](std::string_view at) -> Names& {
        auto node = nodes.find(at);
        if (node == nodes.end())
        {
            node = nodes.emplace(std::string(at), Node{}).first;
        }
        node->second.present[source] = true;
        Names& names = node->second.interfaces[source];
        names.insert(standardInterfaces.begin(), standardInterfaces.end());
        return names;
    };
    record("/");
    // The search starts at 1 to pass the leading slash. For "/a/b/c" it records "/a" and "/a/b";
    // for "/" it finds nothing, and the last line records the root again without harm.
    for (std::size_t end = path.find('/', 1); end != std::string_view::npos;
         end = path.find('/', end + 1))
    {
        record(path.substr(0, end));
    }
    record(path).insert(interfaces.begin(), interfaces.end());
}

// As the real mapper: the interfaces go, the path with the last of them,
// and then the parents only this service had, with nothing of it below.
void MapperService::removeInterfaces(const std::string& path,
                                     std::size_t source,
                                     const std::vector<std::string>& interfaces)
{
    auto node = nodes.find(path);
    if (node == nodes.end())
    {
        return;
    }
    // Other services may have the same path, so only this one's set of names is changed.
    if (node->second.present[source])
    {
        Names& names = node->second.interfaces[source];
        for (const std::string& name : interfaces)
        {
            names.erase(name);
        }
        // addNode() put the standard interfaces into this set, so it runs empty only once signals
        // have named those too. Until then the path stays, even with none of the service's own
        // interfaces left.
        if (names.empty())
        {
            node->second.present[source] = false;
        }
    }
    if (std::none_of(node->second.present.begin(), node->second.present.end(),
                     [](bool present) { return present; }))
    {
        nodes.erase(node);
    }
    // This also runs when the path still has interfaces; pruneParents() then finds it below the
    // first parent and stops there.
    pruneParents(path, source);
}

// Climbs from `path` and drops the service from each parent that it has no more reason to show,
// stopping at the first one that must stay. For "/a/b/c" it tries "/a/b", then "/a"; the root is
// never dropped.
void MapperService::pruneParents(const std::string& path, std::size_t source)
{
    std::string parent = path;
    for (;;)
    {
        const std::size_t slash = parent.rfind('/');
        if (slash == std::string::npos || slash == 0)
        {
            return;
        }
        parent.resize(slash);
        auto node = nodes.find(parent);
        // More names than the standard ones mean the service has an object of its own here, so
        // this parent stays, and with it those above.
        if (node == nodes.end() || !node->second.present[source] ||
            node->second.interfaces[source].size() != standardInterfaces.size())
        {
            return;
        }
        // The slash at the end keeps "/a/bc" from counting as a child of "/a/b". In the sorted map
        // all paths with this prefix are neighbours, so the loop can end at the first one without
        // it.
        const std::string below = parent + "/";
        for (auto child = nodes.lower_bound(below);
             child != nodes.end() && child->first.starts_with(below); ++child)
        {
            if (child->second.present[source])
            {
                return;
            }
        }
        // With this parent gone, the next turn may find the one above it childless too. The node
        // itself is erased only when no other service has the path.
        node->second.present[source] = false;
        node->second.interfaces[source].clear();
        if (std::none_of(node->second.present.begin(),
                         node->second.present.end(),
                         [](bool present) { return present; }))
        {
            nodes.erase(node);
        }
    }
}

// To be called once, before the event loop runs: it sets the bus that introspected() emits on and
// creates the timer that schedule() arms.
void MapperService::serve(sd_bus* bus)
{
    this->bus = bus;
    // Static because sd-bus keeps a pointer to the table instead of copying it.
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        // Declared for introspection and for sd-bus's own answer to wrong
        // arguments; well-formed calls are answered before dispatch (answer()),
        // as sd-bus would refuse to send a fault reply other than "as".
        SD_BUS_METHOD(bmc::subTreePathsMethod, "sias", "as",
                      &MapperService::onGetSubTreePaths, 0),
        SD_BUS_VTABLE_END,
    };
    sd_bus_slot* slot = nullptr;
    const std::string path(bmc::mapperPath);
    const std::string interface(bmc::mapperInterface);
    if (int r = sd_bus_add_object_vtable(bus, &slot, path.c_str(),
                                         interface.c_str(), vtable, this);
        r < 0)
    {
        throw BusError("sd_bus_add_object_vtable " + path, r);
    }
    // Each slot is stored as soon as it exists, so the destructor releases it even when a later
    // step throws.
    slots.push_back(slot);

    // Like the real mapper, follow the services' names: the objects of a
    // service that is not on the bus are not known. The match comes first,
    // so no change between the query and the match is missed.
    if (int r = sd_bus_match_signal(bus, &slot, busName, busPath, busName,
                                    "NameOwnerChanged",
                                    &MapperService::onNameOwnerChanged, this);
        r < 0)
    {
        throw BusError("sd_bus_match_signal NameOwnerChanged", r);
    }
    slots.push_back(slot);
    followSignals(bus);
    // These calls block, and sd-bus queues signals that arrive meanwhile; they are dispatched
    // after serve() has returned.
    for (std::size_t i = 0; i < sourceCount; ++i)
    {
        sd_bus_error error{};
        sd_bus_message* reply = nullptr;
        int r =
            sd_bus_call_method(bus, busName, busPath, busName, "GetNameOwner",
                               &error, &reply, "s", names[i].c_str());
        const char* owner = nullptr;
        if (r >= 0)
        {
            r = sd_bus_message_read(reply, "s", &owner);
            if (r >= 0)
            {
                // `owner` points into the reply, so it is copied into the map before the reply is
                // released below.
                owners.emplace(owner, i);
                owned[i] = true;
                taken[i] = true;
                onBus[i] = true;
            }
        }
        else if (sd_bus_error_has_name(&error, nameHasNoOwner))
        {
            // A name without an owner is no failure: the service has not started yet, and its
            // flags stay false until NameOwnerChanged reports it.
            r = 0;
        }
        // Released before the throw below, so a failed call leaks neither the reply nor the error.
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        if (r < 0)
        {
            throw BusError("GetNameOwner " + names[i], r);
        }
    }
}

void MapperService::followSignals(sd_bus* bus)
{
    for (const char* member : {"InterfacesAdded", "InterfacesRemoved"})
    {
        sd_bus_slot* slot = nullptr;
        const std::string interface(objectManagerInterface);
        // No sender or path is given, so these signals arrive from every connection;
        // interfacesChanged() sorts out the senders by their unique names.
        if (int r = sd_bus_match_signal(
                bus, &slot, nullptr, nullptr, interface.c_str(), member,
                &MapperService::onInterfacesChanged, this);
            r < 0)
        {
            throw BusError(std::string("sd_bus_match_signal ") + member, r);
        }
        slots.push_back(slot);
    }
    // The accuracy of 1 microsecond matters: 0 would select sd-event's default of 250 ms, far more
    // than a lag of a few milliseconds.
    if (int r = sd_event_add_time(event, &lagTimer, CLOCK_MONOTONIC, 0, 1,
                                  &MapperService::onLag, this);
        r < 0)
    {
        throw BusError("sd_event_add_time", r);
    }
    // A new timer source starts enabled, and this one is due at time 0, so it would fire on the
    // next turn of the loop. It stays off until schedule() has something to wait for.
    sd_event_source_set_enabled(lagTimer, SD_EVENT_OFF);
}

std::size_t MapperService::sourceOf(std::string_view name) const
{
    for (std::size_t i = 0; i < sourceCount; ++i)
    {
        if (names[i] == name)
        {
            return i;
        }
    }
    // One past the last index stands for a name that is not followed.
    return sourceCount;
}

int MapperService::onNameOwnerChanged(sd_bus_message* signal, void* userdata,
                                      sd_bus_error* /*error*/)
{
    auto* self = static_cast<MapperService*>(userdata);
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (sd_bus_message_read(signal, "sss", &name, &oldOwner, &newOwner) < 0)
    {
        return 0;
    }
    const std::size_t source = self->sourceOf(name);
    // The bus sends this signal for every name, also for the unique name of each new connection,
    // so most of them end here.
    if (source == sourceCount)
    {
        return 0;
    }
    self->owned[source] = *newOwner != '\0';
    if (*newOwner == '\0')
    {
        // A loss counts at once, without the lag. The service's nodes stay in the map, hidden by
        // visible(), and are there again when it returns.
        self->onBus[source] = false;
        return 0;
    }
    // As the real mapper, it reads a service that comes back on the bus
    // before it lists its objects again, and then says so. The services'
    // first names, taken as the simulator starts, count as read by then.
    const bool back = self->taken[source];
    self->taken[source] = true;
    self->owners[newOwner] = source;
    // Only a service that had its name before waits for the lag. A name that passes straight from
    // one owner to another stays listed during the wait, as only a loss clears onBus.
    if (!back || self->fixture.lagMs == 0)
    {
        self->introspected(source);
        return 0;
    }
    // Widened to 64 bits before the multiplication, as the product in 32 bits would wrap for lags
    // above 4294967 ms. A lag of 5 ms adds 5000 microseconds.
    Change reading{
        nowUs(self->event) + std::uint64_t{self->fixture.lagMs} * 1000,
        source,
        false,
        {},
        {},
        true};
    self->schedule(std::move(reading));
    return 0;
}

int MapperService::onInterfacesChanged(sd_bus_message* signal, void* userdata,
                                       sd_bus_error* /*error*/)
{
    static_cast<MapperService*>(userdata)->interfacesChanged(signal);
    return 0;
}

void MapperService::interfacesChanged(sd_bus_message* signal)
{
    // The bus fills in the sender's unique name, never a well-known one, which is why `owners` is
    // keyed by unique names.
    const char* sender = sd_bus_message_get_sender(signal);
    auto owner = sender != nullptr ? owners.find(std::string_view(sender))
                                   : owners.end();
    if (owner == owners.end())
    {
        return; // as the real mapper, only the known services count
    }
    // The due time is left at 0 here and set just before the change is queued.
    Change change{
        0,
        owner->second,
        sd_bus_message_is_signal(signal, nullptr, "InterfacesAdded") > 0,
        {},
        {}};
    const char* path = nullptr;
    int r = sd_bus_message_read_basic(signal, 'o', &path);
    if (r > 0)
    {
        change.path = path;
        // InterfacesAdded carries a dictionary from interface to properties, InterfacesRemoved a
        // plain list of names; the loop below reads both.
        r = sd_bus_message_enter_container(signal, 'a',
                                           change.added ? "{sa{sv}}" : "s");
    }
    // Each read gives a positive result while there is more, 0 at the end of the array and a
    // negative errno for a malformed body, so the loop condition covers all three.
    while (r > 0)
    {
        if (change.added)
        {
            r = sd_bus_message_enter_container(signal, 'e', "sa{sv}");
        }
        const char* name = nullptr;
        if (r > 0)
        {
            r = sd_bus_message_read_basic(signal, 's', &name);
        }
        if (r > 0)
        {
            change.interfaces.emplace_back(name);
            if (change.added)
            {
                // The property values are of no interest, but they must be passed over: sd-bus
                // refuses to leave a container that is not read to its end.
                r = sd_bus_message_skip(signal, "a{sv}");
                if (r >= 0)
                {
                    r = sd_bus_message_exit_container(signal);
                }
            }
        }
    }
    // The map has not been touched so far, so a signal that turns out malformed halfway is dropped
    // as a whole.
    if (r < 0)
    {
        return; // not the signal's form: nothing a real mapper would learn
    }
    if (fixture.lagMs == 0)
    {
        apply(change);
        return;
    }
    change.dueUs = nowUs(event) + std::uint64_t{fixture.lagMs} * 1000;
    schedule(std::move(change));
}

// Every change waits the same lag, so the queue stays in time order.
void MapperService::schedule(Change change)
{
    pending.push_back(std::move(change));
    // With other changes ahead, the timer is already set for the front one, and applyDue() sets it
    // again for whatever is left.
    if (pending.size() == 1)
    {
        sd_event_source_set_time(lagTimer, pending.front().dueUs);
        sd_event_source_set_enabled(lagTimer, SD_EVENT_ONESHOT);
    }
}

void MapperService::introspected(std::size_t source)
{
    // A service that left again while it was read stays unlisted.
    if (!owned[source])
    {
        return;
    }
    // Set before the signal goes out, so a client that asks again on receiving it finds the
    // objects listed.
    onBus[source] = true;
    sd_bus_emit_signal(bus, bmc::mapperPath, bmc::mapperPrivateInterface,
                       bmc::introspectionCompleteSignal, "s",
                       names[source].c_str());
}

int MapperService::onLag(sd_event_source* /*source*/, std::uint64_t usec,
                         void* userdata)
{
    auto* self = static_cast<MapperService*>(userdata);
    // `usec` is when the timer was due; later changes may be due by now.
    self->applyDue(std::max(usec, nowUs(self->event)));
    return 0;
}

// Applies all changes that are due, oldest first, so an addition and a later removal of the same
// path end in the right state. With changes due at 5000, 5200 and 6000 and a time of 5300, the
// first two are applied and the timer is set to 6000.
void MapperService::applyDue(std::uint64_t nowUs)
{
    while (!pending.empty() && pending.front().dueUs <= nowUs)
    {
        apply(pending.front());
        // Removed only afterwards, because apply() works on a reference to the queue's front.
        pending.pop_front();
    }
    if (!pending.empty())
    {
        sd_event_source_set_time(lagTimer, pending.front().dueUs);
        // A one-shot timer turns itself off when it fires, so a new time alone would not start it
        // again.
        sd_event_source_set_enabled(lagTimer, SD_EVENT_ONESHOT);
    }
}

void MapperService::apply(const Change& change)
{
    if (change.introspection)
    {
        introspected(change.source);
    }
    else if (change.added)
    {
        const std::vector<std::string_view> interfaces(
            change.interfaces.begin(), change.interfaces.end());
        addNode(change.path, change.source, interfaces);
    }
    else
    {
        removeInterfaces(change.path, change.source, change.interfaces);
    }
}

int MapperService::onGetSubTreePaths(sd_bus_message* call, void* userdata,
                                     sd_bus_error* /*error*/)
{
    return static_cast<MapperService*>(userdata)->getSubTreePaths(call);
}

int MapperService::answer(sd_bus_message* call)
{
    if (!isCall(call, bmc::mapperPath, bmc::mapperInterface,
                bmc::subTreePathsMethod, "sias"))
    {
        return 0;
    }
    return getSubTreePaths(call);
}

bool MapperService::visible(std::size_t source) const
{
    return fixture.listsAbsent || onBus[source];
}

// Takes a subtree without its trailing slash, as the map's keys have none apart from "/". The
// empty subtree is known even when no service is on the bus; a path that only unlisted services
// have is not.
bool MapperService::known(std::string_view subtree) const
{
    if (subtree.empty())
    {
        return true;
    }
    auto node = nodes.find(subtree);
    if (node == nodes.end())
    {
        return false;
    }
    for (std::size_t i = 0; i < sourceCount; ++i)
    {
        if (node->second.present[i] && visible(i))
        {
            return true;
        }
    }
    return false;
}

// The interface must belong to a service that is listed. When two services share a path and only
// the unlisted one has the wanted interface, the path does not match.
bool MapperService::wantedBy(const Node& node) const
{
    for (std::size_t i = 0; i < sourceCount; ++i)
    {
        if (!node.present[i] || !visible(i))
        {
            continue;
        }
        // An empty interface list matches every object.
        if (wanted.empty() || std::any_of(wanted.begin(), wanted.end(),
                                          [&node, i](std::string_view name) {
            return node.interfaces[i].contains(name);
            }))
        {
            return true;
        }
    }
    return false;
}

int MapperService::appendSorted(sd_bus_message* reply, std::string_view subtree,
                                std::int32_t depth)
{
    // The empty subtree gives "/", the prefix of every path, so the walk covers the whole map. The
    // subtree's own path lacks the final slash and is thus left out of its reply.
    const std::string below = std::string(subtree) + "/";
    for (auto node = nodes.lower_bound(below);
         node != nodes.end() && node->first.starts_with(below); ++node)
    {
        if (withinDepth(levelsBelow(node->first, subtree), depth) &&
            wantedBy(node->second))
        {
            if (int r = sd_bus_message_append_basic(reply, 's',
                                                    node->first.c_str());
                r < 0)
            {
                return r;
            }
        }
    }
    return 0;
}

int MapperService::appendInFixtureOrder(
    sd_bus_message* reply, std::string_view subtree, std::int32_t depth)
{
    // Walks the fixture's list instead of the map, so the reply has no parents, no built-in
    // objects and nothing learned from signals. Standard interfaces match only where the fixture
    // itself gives them to the object.
    for (const Object& object : objects)
    {
        const bool match =
            visible(static_cast<std::size_t>(object.service)) &&
            withinDepth(levelsBelow(object.path, subtree), depth) &&
            (wanted.empty() || std::any_of(wanted.begin(), wanted.end(),
                                           [&object](std::string_view name) {
            return object.interfaces.contains(name);
             }));
        if (match)
        {
            if (int r = sd_bus_message_append_basic(reply, 's',
                                                    object.path.c_str());
                r < 0)
            {
                return r;
            }
        }
    }
    return 0;
}

int MapperService::getSubTreePaths(sd_bus_message* call)
{
    const char* subtree = nullptr;
    std::int32_t depth = 0;
    int r = sd_bus_message_read(call, "si", &subtree, &depth);
    if (r >= 0)
    {
        r = sd_bus_message_enter_container(call, 'a', "s");
    }
    // The views stored here point into `call`, so they hold only while this request is being
    // answered. Clearing first drops those of the previous call.
    wanted.clear();
    while (r > 0)
    {
        const char* name = nullptr;
        r = sd_bus_message_read_basic(call, 's', &name);
        if (r > 0)
        {
            wanted.emplace_back(name);
        }
    }
    if (r < 0)
    {
        return r;
    }

    // Looked up with the subtree as it was sent, before the slash is stripped: a fault for "/a"
    // does not answer a request for "/a/". It also comes before the known() test, so a fault works
    // for a subtree that no service has.
    if (auto fault = fixture.faults.find(std::string_view(subtree));
        fault != fixture.faults.end())
    {
        if (const auto* error = std::get_if<ErrorReply>(&fault->second))
        {
            return replyError(call, *error);
        }
        return replyValues(call,
                           std::get<std::vector<TypedValue>>(fault->second));
    }

    const std::string_view stripped = stripSlash(subtree);
    // With unknownSubtreeEmpty set, an unknown subtree goes on to the ordinary walk instead of
    // getting an error.
    if (!known(stripped) && !fixture.unknownSubtreeEmpty)
    {
        return replyError(call,
                          {bmc::resourceNotFound, bmc::resourceNotFoundText});
    }
    return replyWith(call, [this, stripped, depth](sd_bus_message* reply) {
        // The array is opened before anything is matched, so a walk without results still sends a
        // valid empty list.
        int result = sd_bus_message_open_container(reply, 'a', "s");
        if (result >= 0)
        {
            result = fixture.fixtureOrder
                         ? appendInFixtureOrder(reply, stripped, depth)
                         : appendSorted(reply, stripped, depth);
        }
        return result < 0 ? result : sd_bus_message_close_container(reply);
    });
}

} // namespace mpci::sim
