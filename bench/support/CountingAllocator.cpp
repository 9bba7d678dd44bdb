/*
 * Takes over the malloc family for the whole process: the wrappers that hand out blocks add to one
 * shared atomic counter, then pass the request to glibc's __libc_ functions.
 */
#include "CountingAllocator.h"

#include <errno.h>
#include <stddef.h>

#include <atomic>

// The C library's own allocator, under the names glibc exports for wrappers like these.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* block);
}

namespace {
// Constant-initialised, so allocations made while static constructors run are counted too. Relaxed
// order is enough for a bare tally.
std::atomic<uint64_t> gAllocations{0};

void count() {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

namespace bench {
uint64_t allocationCount() {
    return gAllocations.load(std::memory_order_relaxed);
}
}  // namespace bench

extern "C" {

void* malloc(size_t size) {
    count();
    return __libc_malloc(size);
}

void* calloc(size_t countOf, size_t size) {
    count();
    return __libc_calloc(countOf, size);
}

void* realloc(void* block, size_t size) {
    void* moved = __libc_realloc(block, size);
    // A block resized in place adds nothing; one that moves adds one.
    if (block == nullptr || moved != block) count();
    return moved;
}

void free(void* block) {
    __libc_free(block);
}

void* memalign(size_t alignment, size_t size) {
    count();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    count();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    count();
    void* block = __libc_memalign(alignment, size);
    // The error is the return value, and the caller's pointer stays untouched.
    if (block == nullptr) return ENOMEM;
    *out = block;
    return 0;
}

}  // extern "C"
