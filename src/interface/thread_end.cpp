// SPDX-License-Identifier: Apache-2.0
#include "thread_end.hpp"

#include "connection_owner.hpp"
#include "event_attachment.hpp"
#include "library_lock.hpp"

#include <pthread.h>

namespace mpci
{
namespace
{

// A thread-specific value's destructor. (A C++ thread_local would do the
// same, but its access makes the library need the dynamic loader's TLS
// helper.)
void threadEnded(void* /*value*/)
{
    const auto lock = lockLibrary();
    connectionThreadEnded();
    loopThreadEnded();
}

// The key whose value each watched thread sets. Deleted when the library is
// unloaded, so that no thread calls into unloaded code.
class ThreadEndKey
{
  public:
    ThreadEndKey() : created(pthread_key_create(&key, threadEnded) == 0) {}
    ~ThreadEndKey()
    {
        // Made after the library's first lock, so torn down before the
        // object whose teardown takes the lock for good.
        holdLibraryAtExit();
        if (created)
        {
            pthread_key_delete(key);
        }
    }
    ThreadEndKey(const ThreadEndKey&) = delete;
    ThreadEndKey& operator=(const ThreadEndKey&) = delete;

    bool watchThisThread() const
    {
        static const int value = 0;
        return created && pthread_setspecific(key, &value) == 0;
    }

  private:
    pthread_key_t key{};
    bool created;
};

} // namespace

bool watchThisThreadsEnd()
{
    static const ThreadEndKey threadEndKey;
    return threadEndKey.watchThisThread();
}

} // namespace mpci
