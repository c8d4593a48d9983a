// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>

namespace mpci::bench
{

// Heap requests of this process since it started, counted by the
// replacements of malloc, calloc, realloc, the aligned allocators and
// operator new in alloc_counter.cpp (glibc has no malloc hooks any more).
struct AllocCount
{
    std::uint64_t calls = 0; // requests that may take memory from the heap
    std::uint64_t bytes = 0; // bytes asked for in them
};

AllocCount allocCount();

} // namespace mpci::bench
