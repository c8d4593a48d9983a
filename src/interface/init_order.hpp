// SPDX-License-Identifier: Apache-2.0
#pragma once

// The catalogue and the connection are globals of different files, and the
// connection must be released before the catalogue is destroyed at exit.
// Their initialisation priorities fix that order; destruction runs in the
// reverse order of construction, whatever the link order.
// The connection's release at exit calls through the binding's sd-bus call
// table (sdbusplus::sdbus_impl); the binding is a shared library that mpci
// needs, so the loader constructs it before and destroys it after mpci.
#define MPCI_INIT_PRIORITY_CATALOGUE 101
#define MPCI_INIT_PRIORITY_CONNECTION 102
// The descriptor the host and the library's event source wait on goes
// before the connection, which it watches, and after the event source.
#define MPCI_INIT_PRIORITY_READINESS 103
// The asynchronous sends and the remembered event loop go before the
// connection: dropping them releases the references they hold on it.
#define MPCI_INIT_PRIORITY_SENDS 104
