// SPDX-License-Identifier: Apache-2.0
// The exported edge of the controllers' watch.
#include "mpci.h"

#include "cancellation.hpp"
#include "dbus/connection.hpp"
#include "discovery/controller_watch.hpp"
#include "event_attachment.hpp"
#include "library_lock.hpp"

#include <cxxabi.h>

#include <cerrno>
#include <new>

extern "C" MPCI_CATCHES_FORCED_UNWIND int mpci_watch(
    uint32_t settleMs, ControllersChangedCallback changed, void* context)
{
    if (changed == nullptr)
    {
        return -EINVAL;
    }
    try
    {
        const auto lock = mpci::lockLibrary();
        const int r = mpci::startWatch(settleMs, changed, context);
        if (r == 0)
        {
            // As for a send: the remembered loop takes the connection, or
            // the host's mpci_process does.
            mpci::prepareDispatch(mpci::libraryConnection());
        }
        return r;
    }
    catch (const abi::__forced_unwind&)
    {
        throw;
    }
    catch (const std::bad_alloc&)
    {
        return -ENOMEM;
    }
    catch (...)
    {
        // The lock could not be taken: nothing changed.
        return -EAGAIN;
    }
}

extern "C" MPCI_CATCHES_FORCED_UNWIND int mpci_unwatch(void)
{
    try
    {
        const auto lock = mpci::lockLibrary();
        mpci::stopWatch();
    }
    catch (const abi::__forced_unwind&)
    {
        throw;
    }
    catch (...)
    {
        // The lock could not be taken: there is nothing to undo.
    }
    return 0;
}
