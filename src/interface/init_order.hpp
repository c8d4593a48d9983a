// SPDX-License-Identifier: Apache-2.0
#pragma once

// The catalogue, the connection in `bus` and what the library keeps about
// it (connection_state.hpp) are globals of different files. Their
// initialisation priorities fix the order of their teardown at exit, which
// runs in the reverse order of construction, whatever the link order:
// first the state, whose sends and event source hold references to the
// connection, then the connection, then the catalogue.
// The connection's release at exit calls through the binding's sd-bus call
// table (sdbusplus::sdbus_impl); the binding is a shared library that mpci
// needs, so the loader constructs it before and destroys it after mpci.
#define MPCI_INIT_PRIORITY_CATALOGUE 101
#define MPCI_INIT_PRIORITY_CONNECTION 102
#define MPCI_INIT_PRIORITY_STATE 103
