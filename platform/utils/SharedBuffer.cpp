#include "SharedBuffer.h"

#include <stdlib.h>

#include <new>

namespace android {

SharedBuffer* SharedBuffer::alloc(size_t size) {
    if (size > SIZE_MAX - sizeof(SharedBuffer)) return nullptr;
    void* block = malloc(sizeof(SharedBuffer) + size);
    if (!block) return nullptr;
    SharedBuffer* buffer = new (block) SharedBuffer();
    buffer->mRefs.store(1, std::memory_order_relaxed);
    buffer->mSize = size;
    return buffer;
}

void SharedBuffer::release() const {
    // A sole owner frees without the atomic decrement: nobody else holds a reference it could
    // copy from at the same time.
    if (mRefs.load(std::memory_order_acquire) == 1 ||
        mRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        this->~SharedBuffer();
        free(const_cast<SharedBuffer*>(this));
    }
}

SharedBuffer* SharedBuffer::editResize(size_t newSize) {
    if (newSize > SIZE_MAX - sizeof(SharedBuffer)) return nullptr;
    void* block = realloc(static_cast<void*>(this), sizeof(SharedBuffer) + newSize);
    if (!block) return nullptr;
    SharedBuffer* buffer = static_cast<SharedBuffer*>(block);
    buffer->mSize = newSize;
    return buffer;
}

}  // namespace android
