// SPDX-License-Identifier: Apache-2.0
// The exported edge of the controllers' watch.
#include "mpci.h"

#include "cancellation.hpp"
#include "connection_state.hpp"
#include "discovery/controller_watch.hpp"
#include "event_attachment.hpp"
#include "library_lock.hpp"

#include <cerrno>
#include <new>

extern "C" int mpci_watch(uint32_t settleMs, ControllersChangedCallback changed,
                          void* context)
{
    if (changed == nullptr)
    {
        return -EINVAL;
    }
    return mpci::catchAllButUnwind(
        [&] {
        const auto lock = mpci::lockLibrary();
        const int r =
            mpci::startWatch(mpci::libraryWatch(), mpci::libraryConnection(),
                             settleMs, changed, context);
        if (r == 0)
        {
            // As for a send: the remembered loop takes the connection, or
            // the host's mpci_process does.
            mpci::placeLoopSource(mpci::libraryConnection());
        }
        return r;
        },
        [](const std::exception* e) {
        // Memory ran out, or the lock could not be taken: nothing changed.
        return dynamic_cast<const std::bad_alloc*>(e) != nullptr
                   ? -ENOMEM
                   : -EAGAIN;
    });
}

extern "C" int mpci_unwatch(void)
{
    return mpci::catchAllButUnwind(
        [] {
        const auto lock = mpci::lockLibrary();
        if (mpci::connectionState.watch != nullptr)
        {
            mpci::stopWatch(*mpci::connectionState.watch);
        }
        return 0;
        },
        // The lock could not be taken: there is nothing to undo.
        [](const std::exception*) { return 0; });
}
