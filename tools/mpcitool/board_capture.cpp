// SPDX-License-Identifier: Apache-2.0
// What a capture reads, and why:
// - which of the three services own their names (an absent one is
//   "absent" in the fixture);
// - the mapper's replies to the two queries discovery makes. The simulator
//   computes the mapper's reply from the fixture's objects; a reply it
//   would not compute the same way (an error, another order, duplicates,
//   paths of no captured object, a reply of another type) is written as a
//   mapper fault holding the reply exactly;
// - every object of the two data services at or below the two subtrees,
//   found by introspection and in the mapper's view, with all its
//   interfaces and properties as Properties.GetAll (or Get, for one that
//   GetAll does not give) answers them. The interfaces the library reads
//   are also asked for directly, so a service whose introspection lists no
//   interfaces is captured too;
// - the answers to the requests --probe asks for, nothing else on MCTP.
#include "board_capture.hpp"

#include "introspection.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <utility>

namespace mpci::tool
{

using nlohmann::json;

namespace
{

constexpr auto mapperService = "xyz.openbmc_project.ObjectMapper";
constexpr auto mapperPath = "/xyz/openbmc_project/object_mapper";
constexpr auto mapperInterface = "xyz.openbmc_project.ObjectMapper";
constexpr auto mctpService = "xyz.openbmc_project.MCTP_PCIe";
constexpr auto smbiosService = "xyz.openbmc_project.Smbios.MDR_V2";
constexpr auto propertiesInterface = "org.freedesktop.DBus.Properties";
constexpr auto introspectableInterface = "org.freedesktop.DBus.Introspectable";

constexpr auto unknownObject = "org.freedesktop.DBus.Error.UnknownObject";
constexpr auto unknownInterface = "org.freedesktop.DBus.Error.UnknownInterface";
constexpr auto unknownProperty = "org.freedesktop.DBus.Error.UnknownProperty";

// The most nodes one introspection walk visits, against a service whose
// tree does not end.
constexpr std::size_t maxNodes = 10000;

struct Read
{
    const char* interface;
    std::vector<std::string> properties;
};

// One mapper query of discovery, and what the library reads below it.
struct Subtree
{
    const char* path;
    // The subtree's parent: asking the mapper there for every interface
    // lists the objects below the subtree, and a fault for the subtree
    // itself does not replace that answer.
    const char* parent;
    const char* interface;
    std::vector<Read> reads;
};

const std::array<Subtree, 2> subtrees = {{
    {"/xyz/openbmc_project/mctp/device",
     "/xyz/openbmc_project/mctp",
     "xyz.openbmc_project.Inventory.Decorator.PCIDevice",
     {{"xyz.openbmc_project.MCTP.PCIVendorDefined", {"VendorID"}},
      {"xyz.openbmc_project.Inventory.Decorator.PCIDevice",
       {"Bus", "Device", "Function"}}}},
    {"/xyz/openbmc_project/inventory/system/board/MainBoard",
     "/xyz/openbmc_project/inventory/system/board",
     "xyz.openbmc_project.Inventory.Item.AdditionalInformation",
     {{"xyz.openbmc_project.Inventory.Item.AdditionalInformation",
       {"VendorId", "DeviceId", "PcieBusNum", "PcieDeviceNum"}}}},
}};

bool isStandardInterface(const std::string& name)
{
    return name == "org.freedesktop.DBus.Peer" ||
           name == introspectableInterface || name == propertiesInterface ||
           name == "org.freedesktop.DBus.ObjectManager";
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

class BoardCapture
{
  public:
    BoardCapture(CaptureBus& bus, std::vector<std::string>& warnings) :
        bus(bus), warnings(warnings)
    {}

    std::vector<FixtureMember> run(const std::vector<Probe>& probes)
    {
        const bool mapper = bus.hasOwner(mapperService);
        const bool mctp = bus.hasOwner(mctpService);
        const bool smbios = bus.hasOwner(smbiosService);
        json absent = json::array();
        // Sorted by name, as everything else.
        for (const auto& [name, present] :
             {std::pair{mctpService, mctp}, std::pair{mapperService, mapper},
              std::pair{smbiosService, smbios}})
        {
            if (!present)
            {
                absent.push_back(name);
            }
        }

        std::vector<std::string> dataServices;
        for (const auto& [name, present] :
             {std::pair{mctpService, mctp}, std::pair{smbiosService, smbios}})
        {
            if (present)
            {
                dataServices.emplace_back(name);
            }
        }

        std::map<std::string, CallResult> replies;
        for (const Subtree& subtree : subtrees)
        {
            std::set<std::string> paths;
            if (mapper)
            {
                replies[subtree.path] =
                    subTreePaths(subtree.path, {subtree.interface});
                addMapperPaths(paths, replies[subtree.path], subtree.path);
                addMapperPaths(paths, subTreePaths(subtree.parent, {}),
                               subtree.path);
            }
            for (const std::string& service : dataServices)
            {
                std::set<std::string> candidates = paths;
                walk(service, subtree.path, candidates);
                for (const std::string& path : candidates)
                {
                    captureObject(service, path, subtree);
                }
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
                warnings.push_back(std::string(mctpService) +
                                   " is not on the bus: no probe was sent");
            }
        }
        return members;
    }

  private:
    CallResult subTreePaths(const std::string& subtree,
                            const std::vector<std::string>& interfaces)
    {
        return bus.call(mapperService, mapperPath, mapperInterface,
                        "GetSubTreePaths",
                        [&subtree, &interfaces](sd_bus_message* m) {
            int r = sd_bus_message_append(m, "si", subtree.c_str(), 0);
            if (r >= 0)
            {
                r = sd_bus_message_open_container(m, 'a', "s");
            }
            for (const std::string& name : interfaces)
            {
                if (r >= 0)
                {
                    r = sd_bus_message_append_basic(m, 's', name.c_str());
                }
            }
            return r < 0 ? r : sd_bus_message_close_container(m);
        });
    }

    // The mapper's paths at or below `subtree` that a call can address.
    static void addMapperPaths(std::set<std::string>& paths,
                               const CallResult& reply,
                               const std::string& subtree)
    {
        for (const std::string& path :
             pathList(reply).value_or(std::vector<std::string>{}))
        {
            if (atOrBelow(path, subtree) &&
                sd_bus_object_path_is_valid(path.c_str()) > 0)
            {
                paths.insert(path);
            }
        }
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
    void walk(const std::string& service, const std::string& root,
              std::set<std::string>& paths)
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
            paths.insert(path);
            introspected[{path, service}] = *node;
            for (const std::string& name : node->children)
            {
                const std::string below = child(path, name);
                if (sd_bus_object_path_is_valid(below.c_str()) > 0)
                {
                    pending.push_back(below);
                }
            }
        }
    }

    CallResult get(const std::string& service, const std::string& path,
                   const std::string& interface, const std::string& property)
    {
        return bus.call(service, path, propertiesInterface, "Get",
                        [&interface, &property](sd_bus_message* m) {
            return sd_bus_message_append(m, "ss", interface.c_str(),
                                         property.c_str());
        });
    }

    // The properties of one interface; nullopt when the object does not
    // have it.
    std::optional<json> readInterface(
        const std::string& service, const std::string& path,
        const std::string& interface, const std::set<std::string>& names,
        bool listed)
    {
        const std::string where = service + " " + path + " " + interface;
        const CallResult all =
            bus.call(service, path, propertiesInterface, "GetAll",
                     [&interface](sd_bus_message* m) {
            return sd_bus_message_append_basic(m, 's', interface.c_str());
            });
        if (all.failed() && !listed &&
            (all.failedWith(unknownObject) ||
             all.failedWith(unknownInterface) ||
             all.failedWith(unknownProperty)))
        {
            return std::nullopt;
        }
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
        bool found = !all.failed();
        for (const std::string& name : names)
        {
            if (properties.contains(name))
            {
                continue;
            }
            const CallResult one = get(service, path, interface, name);
            if (one.failed())
            {
                // A property the object lacks is left out; any other
                // failure is what Get answers for it.
                if (!one.failedWith(unknownObject) &&
                    !one.failedWith(unknownInterface) &&
                    !one.failedWith(unknownProperty))
                {
                    properties[name] = errorJson(one);
                    found = true;
                }
            }
            else if (one.args.is_null())
            {
                warnings.push_back(
                    where + " " + name + ": left out, " + one.unsupported +
                    " cannot be written in a fixture");
                found = true;
            }
            else if (one.args.size() == 1 && one.args[0]["type"] == "v")
            {
                properties[name] = one.args[0]["value"];
                found = true;
            }
            else
            {
                warnings.push_back(
                    where + " " + name + ": left out, Get gives no variant");
            }
        }
        if (!found && !listed)
        {
            return std::nullopt;
        }
        return properties;
    }

    void captureObject(const std::string& service, const std::string& path,
                       const Subtree& subtree)
    {
        std::map<std::string, std::pair<std::set<std::string>, bool>> wanted;
        if (auto node = introspected.find({path, service});
            node != introspected.end())
        {
            for (const auto& [interface, names] : node->second.interfaces)
            {
                if (!isStandardInterface(interface))
                {
                    wanted[interface] = {names, true};
                }
            }
        }
        if (strictlyBelow(path, subtree.path))
        {
            for (const Read& read : subtree.reads)
            {
                auto& [names, listed] = wanted[read.interface];
                names.insert(read.properties.begin(), read.properties.end());
            }
        }
        Interfaces interfaces;
        for (const auto& [interface, entry] : wanted)
        {
            const auto& [names, listed] = entry;
            if (auto properties =
                    readInterface(service, path, interface, names, listed))
            {
                interfaces[interface] = std::move(*properties);
            }
        }
        if (!interfaces.empty())
        {
            objects[{path, service}] = std::move(interfaces);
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

    // The paths the simulator's mapper gives for `subtree` from the captured
    // objects, sorted and unique as a real mapper's; nullopt when it might
    // give something else (a subtree with no object at or below it, which a
    // real mapper refuses and an older simulator answers with [], or a path
    // of two services).
    std::optional<std::vector<std::string>> computedReply(
        const std::string& subtree, const std::string& interface) const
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
        // `objects` is sorted by path, so equal paths are neighbours.
        if (!known ||
            std::adjacent_find(paths.begin(), paths.end()) != paths.end())
        {
            return std::nullopt;
        }
        return paths;
    }

    void addFault(json& faults, const std::string& subtree,
                  const CallResult& reply)
    {
        if (reply.failed())
        {
            faults[subtree] = errorJson(reply);
            return;
        }
        if (reply.args.is_null())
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
        const auto paths = pathList(reply);
        if (paths && paths == computedReply(subtree, interface))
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
                bus.call(mctpService, "/xyz/openbmc_project/mctp",
                         "xyz.openbmc_project.MCTP.Base",
                         "SendReceiveMctpMessagePayload",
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
    std::map<std::pair<std::string, std::string>, IntrospectedNode>
        introspected;
    Objects objects;
};

} // namespace

std::vector<FixtureMember> captureBoard(CaptureBus& bus,
                                        const std::vector<Probe>& probes,
                                        std::vector<std::string>& warnings)
{
    return BoardCapture(bus, warnings).run(probes);
}

} // namespace mpci::tool
