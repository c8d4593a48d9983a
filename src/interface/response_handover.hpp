// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>

namespace mpci
{

/**
 * Hands a response both sends received to the host's receive callback
 * (MCTP_RecvReq), when there is one and the response is not empty. The
 * exchange has succeeded whatever the callback does: an exception it
 * throws ends here; a cancelled thread's unwind passes on.
 */
void handOverResponse(uint8_t eid, uint8_t* data, uint32_t length);

} // namespace mpci
