// SPDX-License-Identifier: Apache-2.0
#include "mapper_service.hpp"

#include "reply.hpp"

#include <algorithm>
#include <cstring>

namespace mpci::sim
{

namespace
{

// Components of `path` below `subtree`, or 0 when it is not strictly below.
std::size_t depthBelow(std::string_view path, std::string_view subtree)
{
    std::string_view rest;
    if (subtree == "/")
    {
        if (path.size() < 2)
        {
            return 0;
        }
        rest = path.substr(1);
    }
    else
    {
        // "subtree/" itself counts: its last component is empty.
        if (path.size() <= subtree.size() || !path.starts_with(subtree) ||
            path[subtree.size()] != '/')
        {
            return 0;
        }
        rest = path.substr(subtree.size() + 1);
    }
    return 1 +
           static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '/'));
}

} // namespace

MapperService::MapperService(const Fixture& fixture) : fixture(fixture) {}

int MapperService::handle(sd_bus_message* call)
{
    const char* member = sd_bus_message_get_member(call);
    if (std::strcmp(member, "GetSubTreePaths") == 0)
    {
        return getSubTreePaths(call);
    }
    return sd_bus_reply_method_errorf(
        call, SD_BUS_ERROR_UNKNOWN_METHOD,
        "Method '%s' of the object mapper is not simulated.", member);
}

bool MapperService::matches(const Object& object, std::string_view subtree,
                            std::int32_t depth) const
{
    const std::size_t below = depthBelow(object.path, subtree);
    if (below == 0 || (depth > 0 && below > static_cast<std::size_t>(depth)))
    {
        return false;
    }
    // Like the real mapper, an empty interface list matches every object.
    return wanted.empty() || std::any_of(wanted.begin(), wanted.end(),
                                         [&object](std::string_view name) {
        return object.interfaces.contains(name);
           });
}

int MapperService::getSubTreePaths(sd_bus_message* call)
{
    const char* subtree = nullptr;
    std::int32_t depth = 0;
    int r = -EINVAL;
    if (sd_bus_message_has_signature(call, "sias") > 0)
    {
        r = sd_bus_message_read(call, "si", &subtree, &depth);
    }
    if (r >= 0)
    {
        r = sd_bus_message_enter_container(call, 'a', "s");
    }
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
        return sd_bus_reply_method_errorf(
            call, SD_BUS_ERROR_INVALID_ARGS,
            "GetSubTreePaths takes (sias), not (%s).",
            sd_bus_message_get_signature(call, 1));
    }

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

    return replyWith(call, [this, subtree, depth](sd_bus_message* reply) {
        int result = sd_bus_message_open_container(reply, 'a', "s");
        for (const Object& object : fixture.objects)
        {
            if (result >= 0 && matches(object, subtree, depth))
            {
                result = sd_bus_message_append_basic(reply, 's',
                                                     object.path.c_str());
            }
        }
        return result < 0 ? result : sd_bus_message_close_container(reply);
    });
}

} // namespace mpci::sim
