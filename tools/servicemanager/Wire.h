#pragma once

// The platform's parcel encoding as the service manager reads and writes it (little-endian
// words, values padded to 4 bytes, String16 as int32 length, the units and a 16-bit NUL, a binder
// as a flat_binder_object listed among the buffer's objects and followed by an int32 stability
// word). Readers fail (return false) rather than read past the data, and refuse a String16
// without its NUL.

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <linux/android/binder.h>

namespace servicemanager {

class WireReader {
public:
    // `offsets` holds `count` binder_size_t at whatever alignment the driver gave: 4 bytes on a
    // 32-bit kernel, though binder_size_t is 64-bit everywhere, so it is read byte-wise.
    WireReader(const uint8_t* data, size_t size, const uint8_t* offsets, size_t count)
        : mData(data), mSize(size), mOffsets(offsets), mCount(count) {}

    bool readInt32(int32_t* value) { return readRaw(value, sizeof *value); }

    bool readString16(std::u16string* value) {
        int32_t length;
        if (!readInt32(&length) || length < 0) return false;
        const size_t bytes = (static_cast<size_t>(length) + 1) * sizeof(char16_t);
        if (static_cast<size_t>(length) > mSize || bytes > mSize - mPos) return false;
        // The units end with a 16-bit NUL, as the platform's reader requires.
        char16_t terminator;
        memcpy(&terminator, mData + mPos + bytes - sizeof terminator, sizeof terminator);
        if (terminator != u'\0') return false;
        value->resize(static_cast<size_t>(length));
        memcpy(value->data(), mData + mPos, static_cast<size_t>(length) * sizeof(char16_t));
        // The padding may run past the end of data whose size is not a multiple of 4: the
        // position stops at the end, so that what is read next is refused, not read beyond it.
        mPos += std::min((bytes + 3) & ~size_t(3), mSize - mPos);
        return true;
    }

    // The interface token: strict-mode word, work source, header (none of which is checked, as
    // the platform's readers do not), then the descriptor.
    bool readInterfaceToken(std::u16string* descriptor) {
        int32_t ignored;
        return readInt32(&ignored) && readInt32(&ignored) && readInt32(&ignored) &&
               readString16(descriptor);
    }

    // A binder that the buffer lists as an object, and its stability word.
    bool readBinder(flat_binder_object* object, int32_t* stability) {
        bool listed = false;
        for (size_t i = 0; i < mCount; ++i) {
            binder_size_t offset;
            memcpy(&offset, mOffsets + i * sizeof offset, sizeof offset);
            listed |= offset == mPos;
        }
        if (!listed || !readRaw(object, sizeof *object)) return false;
        return readInt32(stability);
    }

private:
    bool readRaw(void* out, size_t len) {
        if (len > mSize - mPos) return false;
        memcpy(out, mData + mPos, len);
        mPos += len;
        return true;
    }

    const uint8_t* mData;
    size_t mSize;
    const uint8_t* mOffsets;
    size_t mCount;
    size_t mPos = 0;
};

class WireWriter {
public:
    void writeInt32(int32_t value) { append(&value, sizeof value); }

    void writeString16(const std::u16string& value) {
        writeInt32(static_cast<int32_t>(value.size()));
        append(value.c_str(), (value.size() + 1) * sizeof(char16_t));
        mData.resize((mData.size() + 3) & ~size_t(3), 0);
    }

    // A handle (or null when `handle` is absent) and its stability word.
    void writeHandle(const uint32_t* handle, int32_t stability) {
        flat_binder_object object = {};
        object.hdr.type = handle != nullptr ? BINDER_TYPE_HANDLE : BINDER_TYPE_BINDER;
        if (handle != nullptr) {
            object.handle = *handle;
            mOffsets.push_back(mData.size());
        }
        append(&object, sizeof object);
        writeInt32(handle != nullptr ? stability : 0);
    }

    const std::vector<uint8_t>& data() const { return mData; }
    const std::vector<binder_size_t>& offsets() const { return mOffsets; }

private:
    void append(const void* bytes, size_t len) {
        const uint8_t* begin = static_cast<const uint8_t*>(bytes);
        mData.insert(mData.end(), begin, begin + len);
    }

    std::vector<uint8_t> mData;
    std::vector<binder_size_t> mOffsets;
};

}  // namespace servicemanager
