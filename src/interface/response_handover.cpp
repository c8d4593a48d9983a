// SPDX-License-Identifier: Apache-2.0
#include "response_handover.hpp"

#include "mpci.h"

#include "cancellation.hpp"

namespace mpci
{

void handOverResponse(uint8_t eid, uint8_t* data, uint32_t length)
{
    // Read once into a local, so the pointer tested for null is the one called, even if the global
    // changes in between.
    const RecvReqCallback receive = MCTP_RecvReq;
    if (length == 0 || receive == nullptr)
    {
        return;
    }
    catchAllButUnwind([&] { receive(eid, data, length, 0, 0); },
                      [](const std::exception*) {});
}

} // namespace mpci
