// SPDX-License-Identifier: Apache-2.0
#include "query_answers.hpp"

#include "diagnostics/diagnostics.hpp"

#include <utility>

namespace mpci
{

void answerPaths(Discovery& discovery, PathsOutcome&& outcome)
{
    if (!outcome)
    {
        reportPathQueryFailure(outcome.failure().failure.error);
        discovery.acceptPaths(std::move(outcome.failure().readBeforeIt));
        return;
    }
    discovery.acceptPaths(std::move(outcome.value()));
}

void answerValue(Discovery& discovery, const DiscoveryQuery& query,
                 const Outcome<PropertyValue>& outcome)
{
    if (!outcome)
    {
        reportPropertyFailure(query.path, outcome.failure().error);
        discovery.acceptValue(PropertyValue{});
        return;
    }
    discovery.acceptValue(outcome.value());
}

} // namespace mpci
