// SPDX-License-Identifier: Apache-2.0
// Counting replacements of the C and C++ allocators for the benchmark
// program. A definition in the executable takes precedence over libc's for
// every shared library too, so sd-bus, libstdc++ and libmpci are counted.
// Each forwards to glibc's own entry points, which stay exported.
#include "alloc_counter.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

// glibc's names, reserved to it.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C"
{
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* ptr, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* ptr);
}
// NOLINTEND(bugprone-reserved-identifier)

namespace
{

// The benchmarks run on one thread, but sd-bus or a library may start one:
// relaxed atomics keep the totals whole at little cost.
struct Totals
{
    std::uint64_t calls;
    std::uint64_t bytes;
};
Totals totals{};

inline void count(std::size_t size)
{
    __atomic_add_fetch(&totals.calls, 1, __ATOMIC_RELAXED);
    __atomic_add_fetch(&totals.bytes, size, __ATOMIC_RELAXED);
}

void* allocateOrThrow(std::size_t size)
{
    count(size);
    // operator new never returns null, even for 0 bytes.
    void* p = __libc_malloc(size == 0 ? 1 : size);
    if (p == nullptr)
    {
        throw std::bad_alloc();
    }
    return p;
}

void* allocateAlignedOrThrow(std::size_t size, std::align_val_t alignment)
{
    count(size);
    void* p =
        __libc_memalign(static_cast<std::size_t>(alignment), size ? size : 1);
    if (p == nullptr)
    {
        throw std::bad_alloc();
    }
    return p;
}

} // namespace

namespace mpci::bench
{

AllocCount allocCount()
{
    return {__atomic_load_n(&totals.calls, __ATOMIC_RELAXED),
            __atomic_load_n(&totals.bytes, __ATOMIC_RELAXED)};
}

} // namespace mpci::bench

extern "C"
{
void* malloc(std::size_t size) noexcept
{
    count(size);
    return __libc_malloc(size);
}

void* calloc(std::size_t n, std::size_t size) noexcept
{
    count(n * size);
    return __libc_calloc(n, size);
}

// Counted as a request also when it shrinks or grows in place: the caller
// asked the allocator for memory either way.
void* realloc(void* ptr, std::size_t size) noexcept
{
    count(size);
    return __libc_realloc(ptr, size);
}

void free(void* ptr) noexcept
{
    __libc_free(ptr);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept
{
    count(size);
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept
{
    count(size);
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept
{
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0)
    {
        return EINVAL;
    }
    count(size);
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr)
    {
        return ENOMEM;
    }
    *out = p;
    return 0;
}

} // extern "C"

void* operator new(std::size_t size)
{
    return allocateOrThrow(size);
}

void* operator new[](std::size_t size)
{
    return allocateOrThrow(size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    count(size);
    return __libc_malloc(size == 0 ? 1 : size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    count(size);
    return __libc_malloc(size == 0 ? 1 : size);
}

void* operator new(std::size_t size, std::align_val_t alignment)
{
    return allocateAlignedOrThrow(size, alignment);
}

void* operator new[](std::size_t size, std::align_val_t alignment)
{
    return allocateAlignedOrThrow(size, alignment);
}

void operator delete(void* ptr) noexcept
{
    __libc_free(ptr);
}

void operator delete[](void* ptr) noexcept
{
    __libc_free(ptr);
}

void operator delete(void* ptr, std::size_t) noexcept
{
    __libc_free(ptr);
}

void operator delete[](void* ptr, std::size_t) noexcept
{
    __libc_free(ptr);
}

void operator delete(void* ptr, std::align_val_t) noexcept
{
    __libc_free(ptr);
}

void operator delete[](void* ptr, std::align_val_t) noexcept
{
    __libc_free(ptr);
}

void operator delete(void* ptr, std::size_t, std::align_val_t) noexcept
{
    __libc_free(ptr);
}

void operator delete[](void* ptr, std::size_t, std::align_val_t) noexcept
{
    __libc_free(ptr);
}
