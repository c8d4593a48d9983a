// SPDX-License-Identifier: Apache-2.0
#pragma once

namespace mpci
{

// sd-bus and sd-event tie the default connection and the default loop they
// make to the calling thread: each keeps a thread-local pointer to it and
// clears that pointer when the object is finally freed. Once the thread has
// ended, that write lands in storage that is gone (or is another thread's
// by then), so the library must learn when such a thread ends.

/**
 * Has the end of the calling thread, normal or cancelled, run
 * connectionThreadEnded() and loopThreadEnded() on it, with the library's
 * lock, after it has left the library. Not for the main thread, whose
 * thread-local storage lasts as long as the process.
 * @return false when its end cannot be seen.
 */
bool watchThisThreadsEnd();

} // namespace mpci
