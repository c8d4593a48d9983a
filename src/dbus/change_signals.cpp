// SPDX-License-Identifier: Apache-2.0
#include "change_signals.hpp"

#include "bmc_names.hpp"
#include "cancellation.hpp"
#include "library_lock.hpp"
#include "name_owner.hpp"

#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace mpci
{
namespace
{

constexpr const char* objectManager = "org.freedesktop.DBus.ObjectManager";

// A service and what discovery reads of it.
struct Source
{
    const char* service;
    // Must not end in a slash: inSubtree looks for the slash right after this prefix, and ruleText
    // appends its own.
    const char* subtree;
    WatchedSubtree which;
    // What discovery asks the mapper for below subtree.
    const char* listedInterface;
    // What discovery reads on the objects, in PropertiesChanged's arg0.
    std::vector<const char*> readInterfaces;
};

// Each row gives four rules plus one for each read interface, so these two rows make 6 and 5, 11
// in all.
const Source sources[] = {
    {bmc::mctpService,
     bmc::endpointSubtree,
     WatchedSubtree::endpoints,
     bmc::pciDeviceInterface,
     {bmc::pciDeviceInterface, bmc::vendorDefinedInterface}},
    {bmc::smbiosService,
     bmc::inventorySubtree,
     WatchedSubtree::inventory,
     bmc::additionalInfoInterface,
     {bmc::additionalInfoInterface}},
};

enum class Signal
{
    interfacesAdded,
    interfacesRemoved,
    propertiesChanged,
    nameOwnerChanged,
    introspectionComplete,
};

// What one match rule is for; the rule's userdata. A rule without a source
// only follows the mapper's owner.
struct Rule
{
    // Points into the static sources table, so it stays valid as long as sd-bus may hand the rule
    // back.
    const Source* source;
    Signal signal;
    const char* interface; // propertiesChanged: the one in arg0
};

// The services' owners in ChangeMatches::owners: the sources' in their
// order, then the mapper's.
constexpr size_t mapperIndex = std::size(sources);
static_assert(std::tuple_size_v<decltype(ChangeMatches::owners)> ==
              mapperIndex + 1);

size_t ownerIndex(const Source* source)
{
    return source == nullptr ? mapperIndex
                             : static_cast<size_t>(source - sources);
}

const char* serviceOf(size_t index)
{
    return index == mapperIndex ? bmc::mapperService : sources[index].service;
}

// Whether `m` was sent by the connection that owns the service now.
bool sentByOwner(const ChangeMatches& matches, sd_bus_message* m, size_t index)
{
    const char* sender = sd_bus_message_get_sender(m);
    const std::string& owner = matches.owners[index];
    return sender != nullptr && !owner.empty() && owner == sender;
}

void onSlotFreed(void* userdata)
{
    const auto lock = lockLibrary();
    const ChangeMatches& matches =
        *static_cast<const ChangeMatches::Binding*>(userdata)->matches;
    if (matches.freed != nullptr)
    {
        matches.freed(matches.context);
    }
}

// The character after the prefix must be a slash, so that whole path elements are compared: for
// subtree /a/b, the paths /a/b and /a/b/c match but /a/bc does not.
bool inSubtree(std::string_view path, std::string_view subtree)
{
    return path.starts_with(subtree) &&
           (path.size() == subtree.size() || path[subtree.size()] == '/');
}

// InterfacesAdded (oa{sa{sv}}): the object and whether `wanted` is among
// its interfaces; false for a malformed signal.
bool readAdded(sd_bus_message* m, const char* wanted, const char*& path,
               bool& listed)
{
    if (sd_bus_message_read_basic(m, 'o', &path) < 0 ||
        sd_bus_message_enter_container(m, 'a', "{sa{sv}}") < 0)
    {
        return false;
    }
    int r = 0;
    // Entering returns 0 at the end of the array and a negative value on an error; the final test
    // of r tells the two apart. The loop runs on after a match, so a signal malformed further
    // along is still rejected.
    while ((r = sd_bus_message_enter_container(m, 'e', "sa{sv}")) > 0)
    {
        const char* name = nullptr;
        // The properties are skipped unread, but the entry must be consumed and left before the
        // next one can be entered.
        if (sd_bus_message_read_basic(m, 's', &name) < 0 ||
            sd_bus_message_skip(m, "a{sv}") < 0 ||
            sd_bus_message_exit_container(m) < 0)
        {
            return false;
        }
        listed = listed || std::strcmp(name, wanted) == 0;
    }
    return r == 0 && sd_bus_message_exit_container(m) >= 0;
}

// InterfacesRemoved (oas).
bool readRemoved(sd_bus_message* m, const char* wanted, const char*& path,
                 bool& listed)
{
    if (sd_bus_message_read_basic(m, 'o', &path) < 0 ||
        sd_bus_message_enter_container(m, 'a', "s") < 0)
    {
        return false;
    }
    const char* name = nullptr;
    int r = 0;
    while ((r = sd_bus_message_read_basic(m, 's', &name)) > 0)
    {
        listed = listed || std::strcmp(name, wanted) == 0;
    }
    return r == 0 && sd_bus_message_exit_container(m) >= 0;
}

// The first argument as a string, for signals whose signature was checked.
bool firstArgumentIs(sd_bus_message* m, const char* expected)
{
    // Reading moves the message on by one argument, which the nameOwnerChanged case relies on when
    // it reads the remaining two.
    const char* value = nullptr;
    return sd_bus_message_read_basic(m, 's', &value) >= 0 && value != nullptr &&
           std::strcmp(value, expected) == 0;
}

// NameOwnerChanged from the bus: follows the owner of the rule's service;
// whether the service has one now.
bool followOwner(ChangeMatches& matches, sd_bus_message* m, const Rule& rule,
                 bool& onBus)
{
    const size_t index = ownerIndex(rule.source);
    if (!readOwnerChange(m, serviceOf(index), matches.owners[index]))
    {
        return false;
    }
    onBus = !matches.owners[index].empty();
    return true;
}

const std::vector<Rule>& rules()
{
    static const std::vector<Rule> all = [] {
        std::vector<Rule> made;
        for (const Source& source : sources)
        {
            made.push_back({&source, Signal::interfacesAdded, nullptr});
            made.push_back({&source, Signal::interfacesRemoved, nullptr});
            for (const char* interface : source.readInterfaces)
            {
                made.push_back({&source, Signal::propertiesChanged, interface});
            }
            made.push_back({&source, Signal::nameOwnerChanged, nullptr});
            made.push_back({&source, Signal::introspectionComplete, nullptr});
        }
        made.push_back({nullptr, Signal::nameOwnerChanged, nullptr});
        return made;
    }();
    return all;
}

int noteSignal(sd_bus_message* m, void* userdata)
{
    const auto& binding = *static_cast<const ChangeMatches::Binding*>(userdata);
    ChangeMatches& matches = *binding.matches;
    const Rule& rule = rules()[binding.rule];
    if (sd_bus_message_rewind(m, true) < 0)
    {
        return 0;
    }
    if (rule.signal == Signal::nameOwnerChanged)
    {
        bool onBus = false;
        if (!followOwner(matches, m, rule, onBus) || rule.source == nullptr ||
            matches.handler == nullptr)
        {
            return 0;
        }
        ObservedChange change;
        change.subtree = rule.source->which;
        change.kind = ObservedChange::Kind::ownerChanged;
        change.serviceOnBus = onBus;
        matches.handler(matches.context, change);
        return 0;
    }
    const Source& source = *rule.source;
    const size_t sender = rule.signal == Signal::introspectionComplete
                              ? mapperIndex
                              : ownerIndex(&source);
    if (matches.handler == nullptr || !sentByOwner(matches, m, sender))
    {
        return 0;
    }
    ObservedChange change;
    change.subtree = source.which;
    const char* path = nullptr;
    switch (rule.signal)
    {
        case Signal::interfacesAdded:
        case Signal::interfacesRemoved:
        {
            const bool added = rule.signal == Signal::interfacesAdded;
            if (sd_bus_message_has_signature(m, added ? "oa{sa{sv}}" : "oas") <=
                0)
            {
                return 0;
            }
            const bool read = added ? readAdded(m, source.listedInterface, path,
                                                change.listedInterface)
                                    : readRemoved(m, source.listedInterface,
                                                  path, change.listedInterface);
            if (!read || !inSubtree(path, source.subtree))
            {
                return 0;
            }
            change.kind = added ? ObservedChange::Kind::objectAdded
                                : ObservedChange::Kind::objectRemoved;
            change.path = path;
            break;
        }
        case Signal::propertiesChanged:
            path = sd_bus_message_get_path(m);
            if (sd_bus_message_has_signature(m, "sa{sv}as") <= 0 ||
                path == nullptr || !inSubtree(path, source.subtree) ||
                !firstArgumentIs(m, rule.interface))
            {
                return 0;
            }
            break;
        case Signal::nameOwnerChanged:
            // Followed above.
            return 0;
        case Signal::introspectionComplete:
            if (sd_bus_message_has_signature(m, "s") <= 0 ||
                !firstArgumentIs(m, source.service))
            {
                return 0;
            }
            change.kind = ObservedChange::Kind::introspected;
            break;
    }
    matches.handler(matches.context, change);
    return 0;
}

int onSignal(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/)
{
    return catchAllButUnwind(
        [&] {
        const auto lock = lockLibrary();
        return noteSignal(m, userdata);
        },
        // Memory ran out, or the lock could not be taken: this one signal
        // is lost, and nothing may cross sd-bus.
        [](const std::exception*) { return 0; });
}

std::string ruleText(const Rule& rule)
{
    if (rule.signal == Signal::nameOwnerChanged)
    {
        return ownerChangeRule(serviceOf(ownerIndex(rule.source)));
    }
    const Source& source = *rule.source;
    if (rule.signal == Signal::introspectionComplete)
    {
        return std::string("type='signal',sender='") + bmc::mapperService +
               "',path='" + bmc::mapperPath + "',interface='" +
               bmc::mapperPrivateInterface + "',member='" +
               bmc::introspectionCompleteSignal + "',arg0='" + source.service +
               "'";
    }
    std::string text =
        std::string("type='signal',sender='") + source.service + "',";
    if (rule.signal == Signal::propertiesChanged)
    {
        return text + "interface='" + bmc::propertiesInterface +
               "',member='PropertiesChanged',path_namespace='" +
               source.subtree + "',arg0='" + rule.interface + "'";
    }
    // Matched on the object's path, the first argument: real daemons put
    // their object manager at different paths.
    return text + "interface='" + objectManager + "',member='" +
           (rule.signal == Signal::interfacesAdded ? "InterfacesAdded"
                                                   : "InterfacesRemoved") +
           "',arg0path='" + source.subtree + "/'";
}

} // namespace

int addChangeMatches(sd_bus* conn, ChangeMatches& matches,
                     std::vector<sd_bus_slot*>& slots, ChangeHandler handler,
                     MatchesFreed freed, void* context)
{
    const std::vector<Rule>& all = rules();
    if (matches.bindings.empty())
    {
        matches.bindings.reserve(all.size());
        for (size_t i = 0; i < all.size(); ++i)
        {
            matches.bindings.push_back({&matches, i});
        }
    }
    matches.handler = handler;
    matches.freed = freed;
    matches.context = context;
    std::vector<sd_bus_slot*> added;
    for (size_t i = 0; i < all.size(); ++i)
    {
        const Rule& rule = all[i];
        sd_bus_slot* slot = nullptr;
        int r = 0;
        {
            // Adding a rule is a call to the bus inside sd-bus.
            const CancelDeferred deferred;
            r = sd_bus_add_match(conn, &slot, ruleText(rule).c_str(), onSignal,
                                 &matches.bindings[i]);
        }
        if (r < 0)
        {
            dropChangeMatches(added);
            return r;
        }
        // Floating, the connection holds the slot; our reference goes.
        sd_bus_slot_set_destroy_callback(slot, onSlotFreed);
        sd_bus_slot_set_floating(slot, 1);
        sd_bus_slot_unref(slot);
        added.push_back(slot);
    }
    // Asked once the owners' changes are routed here: a change the answer
    // already knows comes before it, and is read after it, to the same end.
    for (size_t i = 0; i < matches.owners.size(); ++i)
    {
        if (const int r = askNameOwner(conn, serviceOf(i), matches.owners[i]);
            r < 0)
        {
            dropChangeMatches(added);
            return r;
        }
    }
    slots.insert(slots.end(), added.begin(), added.end());
    return 0;
}

// The slots must still be alive, so any that the connection has already freed must not be in the
// list. An empty list is fine, and the list is empty on return.
void dropChangeMatches(std::vector<sd_bus_slot*>& slots)
{
    // Removing a rule tells the bus (a RemoveMatch that is not waited for).
    const CancelDeferred deferred;
    for (sd_bus_slot* slot : slots)
    {
        // Ours again, then freed, quietly.
        sd_bus_slot_ref(slot);
        // The order matters: our reference keeps the slot alive while the connection gives up its
        // own, and with the callback cleared the last unref frees it without reaching onSlotFreed.
        sd_bus_slot_set_destroy_callback(slot, nullptr);
        sd_bus_slot_set_floating(slot, 0);
        sd_bus_slot_unref(slot);
    }
    slots.clear();
}

} // namespace mpci
