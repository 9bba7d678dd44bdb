#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

namespace android {

// A heap block of bytes with an atomic reference count, shared by the copies of a String8 or
// String16. The holders of a reference may read the bytes on any thread; only a sole owner
// (onlyOwner()) may change them. Created with one reference.
class SharedBuffer {
public:
    // A new buffer of `size` bytes (contents undefined), or null when memory runs out.
    static SharedBuffer* alloc(size_t size);
    static SharedBuffer* fromData(void* data) {
        return reinterpret_cast<SharedBuffer*>(static_cast<char*>(data) - sizeof(SharedBuffer));
    }
    static const SharedBuffer* fromData(const void* data) {
        return reinterpret_cast<const SharedBuffer*>(static_cast<const char*>(data) -
                                                     sizeof(SharedBuffer));
    }

    void* data() { return this + 1; }
    const void* data() const { return this + 1; }
    size_t size() const { return mSize; }

    void acquire() const { mRefs.fetch_add(1, std::memory_order_relaxed); }
    // Drops one reference; frees the buffer with the last one.
    void release() const;
    bool onlyOwner() const { return mRefs.load(std::memory_order_acquire) == 1; }

    // Resizes a buffer the caller owns alone, keeping the first min(old, new) bytes. Returns the
    // (possibly moved) buffer, or null when memory runs out (the old buffer is then unchanged).
    SharedBuffer* editResize(size_t newSize);

private:
    SharedBuffer() = default;
    ~SharedBuffer() = default;

    mutable std::atomic<int32_t> mRefs;
    size_t mSize;
};

static_assert(sizeof(SharedBuffer) % alignof(size_t) == 0, "the data must stay aligned");

}  // namespace android
