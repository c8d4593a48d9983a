// SPDX-License-Identifier: Apache-2.0
// What a capture reads, and why:
// - which of the three services own their names (an absent one is
//   "absent" in the fixture);
// - every object of the two data services at or below the two subtrees,
//   found by introspection (as the real mapper finds them), with all its
//   interfaces and properties as Properties.GetAll (or Get, for one that
//   GetAll does not give) answers them;
// - the mapper's replies to the two queries discovery makes. The simulator
//   computes the mapper's reply from the fixture's objects by the real
//   mapper's rules; a reply it would not compute the same way (another
//   error, another order, repeats, paths of no captured object, a reply of
//   another type) is written as a mapper fault holding the reply exactly;
// - for each path the mapper lists, what Get answers for an interface the
//   library reads that the object lacks: sd-bus's UnknownProperty on a real
//   BMC, so nothing to write; another error is written as the unreal
//   "missingInterface" setting, a value as a property of the object;
// - the answers to the requests --probe asks for, nothing else on MCTP.
#include "board_capture.hpp"

#include "bmc_names.hpp"
#include "introspection.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mpci::tool
{

using nlohmann::json;

namespace
{

constexpr auto introspectableInterface = "org.freedesktop.DBus.Introspectable";

constexpr auto unknownObject = "org.freedesktop.DBus.Error.UnknownObject";
constexpr auto unknownInterface = "org.freedesktop.DBus.Error.UnknownInterface";
constexpr auto unknownProperty = "org.freedesktop.DBus.Error.UnknownProperty";

// The most nodes one introspection walk visits, against a service whose
// tree does not end.
constexpr std::size_t maxNodes = 10000;

// A property the library reads on each path the mapper lists: the first it
// reads of each interface.
struct Read
{
    const char* interface;
    const char* property;
};

// One mapper query of discovery, and what the library reads below it.
struct Subtree
{
    const char* path;
    const char* interface;
    // The service the library reads the listed paths from.
    const char* service;
    std::vector<Read> reads;
};

const std::array<Subtree, 2> subtrees = {{
    {bmc::endpointSubtree,
     bmc::pciDeviceInterface,
     bmc::mctpService,
     {{bmc::vendorDefinedInterface, bmc::endpointVendorProperty},
      {bmc::pciDeviceInterface, bmc::busProperty}}},
    {bmc::inventorySubtree,
     bmc::additionalInfoInterface,
     bmc::smbiosService,
     {{bmc::additionalInfoInterface, bmc::inventoryVendorProperty}}},
}};

bool isStandardInterface(const std::string& name)
{
    return name == "org.freedesktop.DBus.Peer" ||
           name == introspectableInterface ||
           name == bmc::propertiesInterface ||
           name == bmc::objectManagerInterface;
}

bool atOrBelow(const std::string& path, const std::string& subtree)
{
    return path == subtree ||
           (path.size() > subtree.size() && path.starts_with(subtree) &&
            path[subtree.size()] == '/');
}

bool strictlyBelow(const std::string& path, const std::string& subtree)
{
    return path != subtree && atOrBelow(path, subtree);
}

std::string child(const std::string& path, const std::string& name)
{
    return path == "/" ? "/" + name : path + "/" + name;
}

json errorJson(const CallResult& result)
{
    json error = {{"error", *result.errorName}};
    if (result.errorMessage)
    {
        error["message"] = *result.errorMessage;
    }
    return error;
}

// The one `as` of a reply, or nullopt for any other reply.
std::optional<std::vector<std::string>> pathList(const CallResult& result)
{
    if (result.failed() || !result.args.is_array() || result.args.size() != 1 ||
        result.args[0]["type"] != "as")
    {
        return std::nullopt;
    }
    return result.args[0]["value"].get<std::vector<std::string>>();
}

// An object: interface -> property -> typed value or error.
using Interfaces = std::map<std::string, json>;
// (path, service) -> its interfaces: sorted as the fixture lists them.
using Objects = std::map<std::pair<std::string, std::string>, Interfaces>;

// A property Get failed for: one the object lacks, or of an interface it
// lacks, as sd-bus answers them.
bool lacks(const CallResult& result)
{
    return result.failedWith(unknownObject) ||
           result.failedWith(unknownInterface) ||
           result.failedWith(unknownProperty);
}

class BoardCapture
{
  public:
    BoardCapture(CaptureBus& bus, std::vector<std::string>& warnings) :
        bus(bus), warnings(warnings)
    {}

    std::vector<FixtureMember> run(const std::vector<Probe>& probes)
    {
        const bool mapper = bus.hasOwner(bmc::mapperService);
        const bool mctp = bus.hasOwner(bmc::mctpService);
        const bool smbios = bus.hasOwner(bmc::smbiosService);
        json absent = json::array();
        // Sorted by name, as everything else.
        for (const auto& [name, present] :
             {std::pair{bmc::mctpService, mctp},
              std::pair{bmc::mapperService, mapper},
              std::pair{bmc::smbiosService, smbios}})
        {
            if (!present)
            {
                absent.push_back(name);
            }
        }

        // Both data services below both subtrees: an object is captured
        // wherever a service has it.
        for (const auto& [name, present] :
             {std::pair{bmc::mctpService, mctp},
              std::pair{bmc::smbiosService, smbios}})
        {
            for (const Subtree& subtree : subtrees)
            {
                if (present)
                {
                    walk(name, subtree.path);
                }
            }
        }
        for (const auto& [key, node] : introspected)
        {
            captureObject(key.second, key.first, node);
        }

        std::map<std::string, CallResult> replies;
        if (mapper)
        {
            for (const Subtree& subtree : subtrees)
            {
                replies[subtree.path] =
                    subTreePaths(subtree.path, subtree.interface);
            }
        }
        // Read after every object is captured: a reply may list any path.
        for (const Subtree& subtree : subtrees)
        {
            if (auto reply = replies.find(subtree.path); reply != replies.end())
            {
                readMissing(subtree, pathList(reply->second));
            }
        }

        std::vector<FixtureMember> members;
        if (!absent.empty())
        {
            members.push_back({"absent", absent, 0});
        }
        if (!objects.empty())
        {
            members.push_back({"objects", objectsJson(), 4});
        }
        json faults = json::object();
        for (const auto& [subtree, reply] : replies)
        {
            addFault(faults, subtree, reply);
        }
        if (!faults.empty())
        {
            members.push_back({"mapper", {{"faults", faults}}, 5});
        }
        if (!probes.empty())
        {
            if (mctp)
            {
                members.push_back({"mctp", probeAnswers(probes), 4});
            }
            else
            {
                warnings.push_back(std::string(bmc::mctpService) +
                                   " is not on the bus: no probe was sent");
            }
        }
        if (missingInterface)
        {
            members.push_back(
                {"unreal", {{"missingInterface", *missingInterface}}, 1});
        }
        return members;
    }

  private:
    CallResult subTreePaths(const std::string& subtree,
                            const std::string& interface)
    {
        return bus.call(bmc::mapperService, bmc::mapperPath,
                        bmc::mapperInterface, bmc::subTreePathsMethod,
                        [&subtree, &interface](sd_bus_message* m) {
            int r = sd_bus_message_append(m, "si", subtree.c_str(), 0);
            return r < 0 ? r
                         : sd_bus_message_append(m, "as", 1, interface.c_str());
        });
    }

    std::optional<IntrospectedNode> introspect(const std::string& service,
                                               const std::string& path)
    {
        const CallResult result =
            bus.call(service, path, introspectableInterface, "Introspect");
        if (result.failed() || !result.args.is_array() ||
            result.args.size() != 1 || result.args[0]["type"] != "s")
        {
            return std::nullopt;
        }
        try
        {
            return parseIntrospection(
                result.args[0]["value"].get<std::string>());
        }
        catch (const IntrospectionError& e)
        {
            warnings.push_back(service + " " + path +
                               ": introspection data not used: " + e.what());
            return std::nullopt;
        }
    }

    // Every node at or below `root` of `service` that introspection shows.
    void walk(const std::string& service, const std::string& root)
    {
        std::vector<std::string> pending = {root};
        std::size_t visited = 0;
        while (!pending.empty() && visited < maxNodes)
        {
            const std::string path = pending.back();
            pending.pop_back();
            ++visited;
            auto node = introspect(service, path);
            if (!node)
            {
                continue;
            }
            for (const std::string& name : node->children)
            {
                const std::string below = child(path, name);
                if (sd_bus_object_path_is_valid(below.c_str()) > 0)
                {
                    pending.push_back(below);
                }
            }
            introspected[{path, service}] = std::move(*node);
        }
    }

    CallResult get(const std::string& service, const std::string& path,
                   const std::string& interface, const std::string& property)
    {
        return bus.call(service, path, bmc::propertiesInterface, bmc::getMethod,
                        [&interface, &property](sd_bus_message* m) {
            return sd_bus_message_append(m, "ss", interface.c_str(),
                                         property.c_str());
        });
    }

    // One property as Get answered it, into `properties`; `type` is its
    // signature as introspection shows it. A property the object lacks is
    // left out.
    void keepProperty(const CallResult& one, const std::string& where,
                      const std::string& name, const std::string& type,
                      json& properties)
    {
        if (one.failed())
        {
            if (!lacks(one))
            {
                properties[name] = errorJson(one);
                // What introspection shows for it; "s" is the default.
                if (!type.empty() && type != "s")
                {
                    properties[name]["type"] = type;
                }
            }
        }
        else if (one.args.is_null())
        {
            warnings.push_back(
                where + " " + name + ": left out, " + one.unsupported +
                " cannot be written in a fixture");
        }
        else if (one.args.size() == 1 && one.args[0]["type"] == "v")
        {
            properties[name] = one.args[0]["value"];
        }
        else
        {
            warnings.push_back(
                where + " " + name + ": left out, Get gives no variant");
        }
    }

    // The properties of one interface that introspection lists.
    json readInterface(const std::string& service, const std::string& path,
                       const std::string& interface,
                       const std::map<std::string, std::string>& listed)
    {
        const std::string where = service + " " + path + " " + interface;
        const CallResult all =
            bus.call(service, path, bmc::propertiesInterface, bmc::getAllMethod,
                     [&interface](sd_bus_message* m) {
            return sd_bus_message_append_basic(m, 's', interface.c_str());
            });
        json properties = json::object();
        if (!all.failed() && all.args.is_null())
        {
            warnings.push_back(where + ": GetAll gives " + all.unsupported +
                               "; its properties are read one by one");
        }
        else if (!all.failed())
        {
            if (all.args.size() != 1 || all.args[0]["type"] != "a{sv}")
            {
                warnings.push_back(where + ": GetAll gives no a{sv}");
            }
            else
            {
                properties = all.args[0]["value"];
            }
        }
        // GetAll fails as a whole when one property fails: those are read
        // one by one.
        for (const auto& [name, type] : listed)
        {
            if (!properties.contains(name))
            {
                keepProperty(get(service, path, interface, name), where, name,
                             type, properties);
            }
        }
        return properties;
    }

    void captureObject(const std::string& service, const std::string& path,
                       const IntrospectedNode& node)
    {
        Interfaces interfaces;
        for (const auto& [interface, properties] : node.interfaces)
        {
            if (!isStandardInterface(interface))
            {
                interfaces[interface] =
                    readInterface(service, path, interface, properties);
            }
        }
        if (!interfaces.empty())
        {
            objects[{path, service}] = std::move(interfaces);
        }
    }

    // What the library reads of the listed objects and what they lack:
    // sd-bus answers UnknownProperty, and the replay does the same. Any
    // other answer is the service's own, and is kept.
    void readMissing(const Subtree& subtree,
                     const std::optional<std::vector<std::string>>& paths)
    {
        for (const std::string& path :
             paths.value_or(std::vector<std::string>{}))
        {
            auto object = objects.find({path, subtree.service});
            if (object == objects.end())
            {
                continue; // UnknownObject, which the replay answers too
            }
            for (const Read& read : subtree.reads)
            {
                if (object->second.contains(read.interface))
                {
                    continue;
                }
                const CallResult one =
                    get(subtree.service, path, read.interface, read.property);
                if (one.failedWith(unknownProperty))
                {
                    continue;
                }
                if (one.failed())
                {
                    keepMissingInterface(errorJson(one), path, read.interface);
                    continue;
                }
                // A property introspection does not show: what the library
                // reads is written as one of the object.
                json properties = json::object();
                keepProperty(one,
                             std::string(subtree.service) + " " + path + " " +
                                 read.interface,
                             read.property, "", properties);
                if (!properties.empty())
                {
                    object->second[read.interface] = std::move(properties);
                }
            }
        }
    }

    // The simulator answers every interface an object lacks with one error.
    void keepMissingInterface(const json& error, const std::string& path,
                              const std::string& interface)
    {
        if (!missingInterface)
        {
            missingInterface = error;
        }
        else if (*missingInterface != error)
        {
            warnings.push_back(
                path + " " + interface + ": answers a missing interface with " +
                error.dump() + ", the replay with " + missingInterface->dump());
        }
    }

    // Sorted by path, then service; members in the fixture format's order.
    nlohmann::ordered_json objectsJson() const
    {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& [key, interfaces] : objects)
        {
            nlohmann::ordered_json object = {{"service", key.second},
                                             {"path", key.first}};
            object["interfaces"] = nlohmann::ordered_json::object();
            for (const auto& [name, properties] : interfaces)
            {
                // Properties in sorted order, as json keeps them.
                object["interfaces"][name] = properties;
            }
            list.push_back(std::move(object));
        }
        return list;
    }

    // The reply the simulator's mapper computes for `subtree` from the
    // captured objects, by the real mapper's rules: ResourceNotFound for a
    // subtree with no object at or below it, else the paths strictly below
    // it with `interface`, sorted byte-wise and without repeats.
    json computedReply(const std::string& subtree,
                       const std::string& interface) const
    {
        std::vector<std::string> paths;
        bool known = false;
        for (const auto& [key, interfaces] : objects)
        {
            known = known || atOrBelow(key.first, subtree);
            if (strictlyBelow(key.first, subtree) &&
                interfaces.contains(interface))
            {
                paths.push_back(key.first);
            }
        }
        if (!known)
        {
            return {{"error", bmc::resourceNotFound},
                    {"message", bmc::resourceNotFoundText}};
        }
        // `objects` is sorted by path, so a path of two services is one
        // path twice in a row.
        paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
        return paths;
    }

    void addFault(json& faults, const std::string& subtree,
                  const CallResult& reply)
    {
        if (!reply.failed() && reply.args.is_null())
        {
            warnings.push_back("the mapper's reply for " + subtree +
                               " is left out: it holds " + reply.unsupported);
            return;
        }
        const char* interface = nullptr;
        for (const Subtree& s : subtrees)
        {
            interface = subtree == s.path ? s.interface : interface;
        }
        const json computed = computedReply(subtree, interface);
        if (reply.failed())
        {
            if (errorJson(reply) != computed)
            {
                faults[subtree] = errorJson(reply);
            }
            return;
        }
        if (const auto paths = pathList(reply);
            paths && json(*paths) == computed)
        {
            return;
        }
        faults[subtree] = {
            {"reply", reply.args.size() == 1 ? reply.args[0] : reply.args}};
    }

    nlohmann::ordered_json probeAnswers(const std::vector<Probe>& probes)
    {
        // By EID in numeric order; each EID's answers in the order asked.
        std::map<std::uint8_t, json> scripts;
        for (const Probe& probe : probes)
        {
            const CallResult answer =
                bus.call(bmc::mctpService, bmc::mctpPath, bmc::mctpInterface,
                         bmc::payloadMethod,
                         [&probe](sd_bus_message* m) {
                int r = sd_bus_message_append_basic(m, 'y', &probe.eid);
                if (r >= 0)
                {
                    r = sd_bus_message_append_array(
                        m, 'y', probe.payload.data(), probe.payload.size());
                }
                const std::uint16_t waitMs = 5000; // as the library asks
                return r < 0 ? r : sd_bus_message_append_basic(m, 'q', &waitMs);
                });
            json outcome;
            if (answer.failed())
            {
                outcome = errorJson(answer);
            }
            else if (answer.args.is_null())
            {
                warnings.push_back(
                    "the answer of EID " + std::to_string(probe.eid) +
                    " is left out: it holds " + answer.unsupported);
                continue;
            }
            else if (!answer.args.empty() && answer.args[0]["type"] == "ay")
            {
                outcome = {{"respond", hexText(answer.args[0]["value"])}};
                if (answer.args.size() > 1)
                {
                    outcome["extra"] =
                        json(answer.args.begin() + 1, answer.args.end());
                }
            }
            else
            {
                outcome = {{"reply", answer.args}};
            }
            scripts[probe.eid].push_back(std::move(outcome));
        }
        nlohmann::ordered_json endpoints = nlohmann::ordered_json::object();
        for (const auto& [eid, script] : scripts)
        {
            // The endpoint keeps answering what it answered.
            endpoints[std::to_string(eid)] = {{"script", script},
                                              {"after", "repeat"}};
        }
        return {{"endpoints", endpoints}};
    }

    static std::string hexText(const json& bytes)
    {
        static const char digits[] = "0123456789abcdef";
        std::string text;
        for (const json& byte : bytes)
        {
            const auto value = byte.get<std::uint8_t>();
            text += digits[value >> 4];
            text += digits[value & 0xf];
        }
        return text;
    }

    CaptureBus& bus;
    std::vector<std::string>& warnings;
    // (path, service) -> what introspection shows of the node.
    std::map<std::pair<std::string, std::string>, IntrospectedNode>
        introspected;
    Objects objects;
    // The error a service answered for an interface an object lacks, when
    // it is not sd-bus's.
    std::optional<json> missingInterface;
};

} // namespace

std::vector<FixtureMember> captureBoard(CaptureBus& bus,
                                        const std::vector<Probe>& probes,
                                        std::vector<std::string>& warnings)
{
    return BoardCapture(bus, warnings).run(probes);
}

} // namespace mpci::tool
