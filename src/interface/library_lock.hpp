// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <mutex>

namespace mpci
{

/**
 * Takes the library-wide lock that serialises every exported function.
 * It is recursive: a callback the library runs may call into the library
 * again from the same thread (a send from inside ctrlFound).
 */
std::unique_lock<std::recursive_mutex> lockLibrary();

} // namespace mpci
