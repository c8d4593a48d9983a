// SPDX-License-Identifier: Apache-2.0
#include "mapper_service.hpp"

#include "bmc_names.hpp"
#include "bus_error.hpp"
#include "call_match.hpp"
#include "reply.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace mpci::sim
{

namespace
{

// Answers GetSubTreePaths over D-Bus from a table of paths that the constructor builds from the
// fixture's objects and the built-in ones. serve() registers the object and learns which services
// are on the bus; owner-change signals then keep onBus current, so the same table gives different
// replies as services come and go. A call comes in through answer() or the vtable handler, and
// both lead to getSubTreePaths(), which reads the arguments, lets fixture faults override, checks
// the subtree and appends the matching paths. The call's interface filter travels in the member
// wanted, not as a parameter.
constexpr const char* busName = "org.freedesktop.DBus";
constexpr const char* busPath = "/org/freedesktop/DBus";

// What sd-bus's introspection shows on every node, so what the real mapper
// records for every path.
constexpr std::array<std::string_view, 3> standardInterfaces = {
    "org.freedesktop.DBus.Introspectable",
    "org.freedesktop.DBus.Peer",
    "org.freedesktop.DBus.Properties",
};

// The objects the simulated daemons have besides the fixture's.
struct BuiltIn
{
    Service service;
    std::string_view path;
    std::string_view interface;
};
constexpr std::array<BuiltIn, 2> builtIns = {
    BuiltIn{Service::mctp, bmc::mctpPath, bmc::mctpInterface},
    BuiltIn{Service::smbios, bmc::inventoryPath, bmc::objectManagerInterface},
};

// The real mapper drops one trailing "/" and then matches below "subtree/";
// "/" and "" thus cover every path.
std::string_view stripSlash(std::string_view subtree)
{
    // "/" becomes "", and only one slash goes: "/a//" becomes "/a/".
    return subtree.ends_with('/') ? subtree.substr(0, subtree.size() - 1)
                                  : subtree;
}

// Levels of `path` below `subtree` (already stripped), or 0 when `path` is
// not strictly below it.
std::size_t levelsBelow(std::string_view path, std::string_view subtree)
{
    // The size test must come before the index, which would otherwise run past the end. The '/'
    // test keeps siblings out: "/a/bc" starts with "/a/b" but is not below it. The root needs its
    // own test, as with an empty subtree it would count as one level.
    if (path == "/" || path.size() <= subtree.size() ||
        !path.starts_with(subtree) || path[subtree.size()] != '/')
    {
        return 0;
    }
    // Each level begins with a slash: for "/a/b/c" below "/a" the rest is "/b/c", which gives 2.
    const std::string_view rest = path.substr(subtree.size());
    return static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '/'));
}

// A depth of zero or less means no limit. The cast is reached only for a positive depth, so a
// negative one cannot turn into a huge unsigned limit.
bool withinDepth(std::size_t levels, std::int32_t depth)
{
    return levels > 0 &&
           (depth <= 0 || levels <= static_cast<std::size_t>(depth));
}

} // namespace

// The reference is kept and the nodes hold views of the interface names, not copies, so the
// fixture must outlive this object and its objects must not change meanwhile.
MapperService::MapperService(const Fixture& fixture) : fixture(fixture)
{
    for (const Object& object : fixture.objects)
    {
        std::vector<std::string_view> names;
        for (const auto& [name, interface] : object.interfaces)
        {
            names.emplace_back(name);
        }
        addNode(object.path, object.service, names);
    }
    for (const BuiltIn& builtIn : builtIns)
    {
        addNode(builtIn.path, builtIn.service, {builtIn.interface});
    }
}

MapperService::~MapperService()
{
    // Both kinds of registration carry `this` as their userdata, so they have to end before the
    // object does.
    for (sd_bus_slot* slot : slots)
    {
        sd_bus_slot_unref(slot);
    }
}

// Records the path and each node above it for the service. For "/a/b" the first slash found is at
// 2, giving "/a"; the next search finds none, so the whole path is taken, gets the interfaces and
// ends the loop. For "/" the loop does not run and no node is made. Repeated paths merge into the
// same node.
void MapperService::addNode(std::string_view path, Service service,
                            const std::vector<std::string_view>& interfaces)
{
    const auto index = static_cast<std::size_t>(service);
    for (std::size_t end = path.find('/', 1); path.size() > 1;
         end = path.find('/', end + 1))
    {
        const std::string_view prefix =
            end == std::string_view::npos ? path : path.substr(0, end);
        // The map compares with std::less<>, so the lookup takes the view as it is and a string is
        // built only for a new node.
        auto node = nodes.find(prefix);
        if (node == nodes.end())
        {
            node = nodes.emplace(std::string(prefix), Node{}).first;
        }
        node->second.present[index] = true;
        // A node above an object gets just these unless an object has that very path. An empty
        // interface filter therefore lists it, while a filter for another interface passes it
        // over.
        node->second.interfaces[index].insert(standardInterfaces.begin(),
                                              standardInterfaces.end());
        if (end == std::string_view::npos)
        {
            node->second.interfaces[index].insert(interfaces.begin(),
                                                  interfaces.end());
            break;
        }
    }
}

void MapperService::serve(sd_bus* bus)
{
    // sd-bus keeps a pointer to this table instead of copying it, so it must be static.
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
    // Stored before the next step that can throw, so the destructor releases it even when serve()
    // fails halfway.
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
    for (std::size_t i = 0; i < serviceCount; ++i)
    {
        const std::string name(serviceNames[i]);
        sd_bus_error error{};
        sd_bus_message* reply = nullptr;
        int r =
            sd_bus_call_method(bus, busName, busPath, busName, "NameHasOwner",
                               &error, &reply, "s", name.c_str());
        // sd-bus writes a D-Bus boolean as an int, so a bool here would be overrun.
        int owned = 0;
        if (r >= 0)
        {
            r = sd_bus_message_read(reply, "b", &owned);
        }
        // Freed before the result is checked, so the throw below leaks nothing; both calls accept
        // what a failed call leaves behind.
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        if (r < 0)
        {
            throw BusError("NameHasOwner " + name, r);
        }
        // A "no owner" answer does not clear an entry that is already true; only the signal
        // handler sets one to false.
        onBus[i] = onBus[i] || owned != 0;
    }
}

// An empty new owner means the name was given up, so the service's objects disappear from later
// replies. Names that are not one of the simulated services, and signals that cannot be read,
// change nothing.
int MapperService::onNameOwnerChanged(sd_bus_message* signal, void* userdata,
                                      sd_bus_error* /*error*/)
{
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (sd_bus_message_read(signal, "sss", &name, &oldOwner, &newOwner) < 0)
    {
        return 0;
    }
    if (auto service = serviceByName(name))
    {
        static_cast<MapperService*>(userdata)
            ->onBus[static_cast<std::size_t>(*service)] = *newOwner != '\0';
    }
    return 0;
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

bool MapperService::visible(Service service) const
{
    return fixture.unreal.mapperListsAbsent ||
           onBus[static_cast<std::size_t>(service)];
}

bool MapperService::known(std::string_view subtree) const
{
    // The root counts as known even with no service on the bus, so asking for "/" then gives an
    // empty list, not an error.
    if (subtree.empty())
    {
        return true;
    }
    auto node = nodes.find(subtree);
    if (node == nodes.end())
    {
        return false;
    }
    for (std::size_t i = 0; i < serviceCount; ++i)
    {
        if (node->second.present[i] && visible(static_cast<Service>(i)))
        {
            return true;
        }
    }
    return false;
}

// Interfaces are compared service by service. When two services share a path, an interface that
// only the absent one has does not make the node match.
bool MapperService::wantedBy(const Node& node) const
{
    for (std::size_t i = 0; i < serviceCount; ++i)
    {
        if (!node.present[i] || !visible(static_cast<Service>(i)))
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
    // With the slash added, the paths below the subtree are one contiguous run of the sorted map.
    // For "/a/b" it starts at "/a/b/" and ends before "/a/bc". An empty subtree gives "/", which
    // covers the whole map.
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

// Walks the fixture's own list instead of the nodes, so the built-in objects and the nodes above
// objects are left out, and a standard interface matches only where the fixture lists it.
int MapperService::appendInFixtureOrder(
    sd_bus_message* reply, std::string_view subtree, std::int32_t depth)
{
    for (const Object& object : fixture.objects)
    {
        const bool match =
            visible(object.service) &&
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
    // The names are views into the call message and hold only while it is being answered, so those
    // of the previous call are dropped first. The loop ends when a read returns 0 at the end of
    // the array or a negative error.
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

    // Looked up with the subtree as sent, before its slash is dropped, so "/a" and "/a/" are
    // separate keys. A fault also wins over the check for an unknown subtree.
    if (auto fault = fixture.mapperFaults.find(std::string_view(subtree));
        fault != fixture.mapperFaults.end())
    {
        if (const auto* error = std::get_if<ErrorReply>(&fault->second))
        {
            return replyError(call, *error);
        }
        return replyValues(call,
                           std::get<std::vector<TypedValue>>(fault->second));
    }

    const std::string_view stripped = stripSlash(subtree);
    // When the setting lets an unknown subtree through, the reply is an empty array: addNode()
    // marks the nodes above a path for the same service, so nothing visible can lie below an
    // unknown one.
    if (!known(stripped) && !fixture.unreal.mapperUnknownSubtreeEmpty)
    {
        return replyError(call,
                          {bmc::resourceNotFound, bmc::resourceNotFoundText});
    }
    return replyWith(call, [this, stripped, depth](sd_bus_message* reply) {
        int result = sd_bus_message_open_container(reply, 'a', "s");
        if (result >= 0)
        {
            result = fixture.unreal.mapperFixtureOrder
                         ? appendInFixtureOrder(reply, stripped, depth)
                         : appendSorted(reply, stripped, depth);
        }
        // The container is closed only after every append worked; otherwise the first error is
        // passed on.
        return result < 0 ? result : sd_bus_message_close_container(reply);
    });
}

} // namespace mpci::sim
