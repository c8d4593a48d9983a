// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <systemd/sd-bus.h>

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace mpci
{

// The signals that tell the watch the controllers may have changed: from
// the MCTP daemon and the SMBIOS service, InterfacesAdded/InterfacesRemoved
// of objects in the subtrees discovery lists, PropertiesChanged of the
// interfaces discovery reads, and NameOwnerChanged of either service; and
// the object mapper's IntrospectionComplete of either service, which tells
// when its answers list a service that came back.
// A signal counts only when the connection that owns its service now sent
// it (NameOwnerChanged: the bus itself); the owners are asked for when the
// rules are added and followed from then on. Signals whose arguments have
// other types, or objects outside the subtrees, are ignored. Every function
// here expects the library's lock to be held.

/** The subtrees discovery lists. */
enum class WatchedSubtree
{
    endpoints,
    inventory,
};

/** One signal that counts. */
struct ObservedChange
{
    enum class Kind
    {
        objectAdded,
        objectRemoved,
        // The service left the bus or came back (serviceOnBus).
        ownerChanged,
        // The object mapper finished reading the service that came back:
        // its answers list the service's objects again. Not a change.
        introspected,
        other,
    };
    Kind kind = Kind::other;
    WatchedSubtree subtree = WatchedSubtree::endpoints;
    // For objectAdded and objectRemoved: the object, and whether it came or
    // went with the interface discovery asks the mapper for.
    std::string path;
    bool listedInterface = false;
    // For ownerChanged: whether the service has an owner now.
    bool serviceOnBus = false;
};

using ChangeHandler = void (*)(void* context, const ObservedChange& change);
using MatchesFreed = void (*)(void* context);

/**
 * What the rules keep while they are on a connection: whom they report to,
 * and the unique name that owns each service the signals come from ("" while
 * none does). A match rule that names a well-known sender is resolved by
 * the bus alone; sd-bus cannot check it on the connection, so any signal of
 * the same shape that reaches the connection for another reason (a host's
 * own match without a sender) runs the rule's callback too. Each signal is
 * held against the owner, followed through the bus's NameOwnerChanged.
 *
 * The rules' callbacks reach this object: its holder keeps it, in place,
 * until the rules are dropped or the connection has freed them.
 */
struct ChangeMatches
{
    ChangeMatches() = default;
    ~ChangeMatches() = default;
    ChangeMatches(const ChangeMatches&) = delete;
    ChangeMatches& operator=(const ChangeMatches&) = delete;
    ChangeMatches(ChangeMatches&&) = delete;
    ChangeMatches& operator=(ChangeMatches&&) = delete;

    ChangeHandler handler = nullptr;
    MatchesFreed freed = nullptr;
    void* context = nullptr;
    // The two watched services, then the object mapper.
    std::array<std::string, 3> owners;
    // Each rule's userdata: this object and the rule. Made with the first
    // rules, and never changed after, as the rules point into it.
    struct Binding
    {
        ChangeMatches* matches;
        size_t rule;
    };
    std::vector<Binding> bindings;
};

/**
 * Adds the watch's match rules to `conn` and asks the bus who owns the
 * services (into `matches`), synchronously: once this returns 0 the bus
 * routes the signals to the connection. Each signal that counts
 * goes to `handler`, with `context`, when the connection is processed; the
 * rules already on a connection with the same `matches` report there too. The
 * connection owns the rules, so that they never keep it alive (the host may
 * replace `bus` on its own): when it is freed, `freed` runs (under the
 * library's lock) and the slots are gone.
 * @return 0 with the slots appended to `slots`; a negative errno, with no
 *         slot left behind, when a rule cannot be added or the bus not
 *         asked.
 */
int addChangeMatches(sd_bus* conn, ChangeMatches& matches,
                     std::vector<sd_bus_slot*>& slots, ChangeHandler handler,
                     MatchesFreed freed, void* context);

/** Removes the rules again (also from the bus) and empties `slots`. */
void dropChangeMatches(std::vector<sd_bus_slot*>& slots);

} // namespace mpci
