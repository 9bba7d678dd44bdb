#pragma once

// A counting allocator: every benchmark binary replaces the C library's malloc family with
// wrappers that count each allocation (malloc, calloc, realloc of a new or moved block,
// memalign and friends; operator new goes through malloc) and then call the C library's own
// functions. The count covers every thread of the process.

#include <stdint.h>

namespace bench {

// Heap allocations this process has made so far.
uint64_t allocationCount();

}  // namespace bench
