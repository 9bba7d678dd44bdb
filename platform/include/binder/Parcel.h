#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include <binder/IBinder.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>
#include <utils/String16.h>
#include <utils/String8.h>

namespace android {

class IPCThreadState;

// Offsets of object entries within a parcel's bytes.
typedef uint64_t binder_size_t;

// Type word of a flattened object.
enum : uint32_t {
    BINDER_TYPE_BINDER = B_PACK_CHARS('s', 'b', '*', 0x85),  // a local object (or null)
    BINDER_TYPE_HANDLE = B_PACK_CHARS('s', 'h', '*', 0x85),  // a proxy of a remote object
    BINDER_TYPE_FD = B_PACK_CHARS('f', 'd', '*', 0x85),      // a file descriptor
};

// The form in which an object stands in a parcel's bytes (little-endian, 24 bytes). A binder is
// followed by an int32 stability word that is not part of the object.
struct flat_binder_object {
    uint32_t type;
    uint32_t flags;
    uint64_t handle;
    uint64_t cookie;
};
static_assert(sizeof(flat_binder_object) == 24, "flat_binder_object is 24 bytes on the wire");

// A marshalling buffer: values are appended in order and read back in the same order.
//
// Byte forms (little-endian, every value padded to a multiple of 4 with zero bytes). Where the
// platform changed its forms across releases, these are the newer ones: the empty String8 keeps
// its NUL (older releases wrote the length alone), the interface token carries the work source
// and the 'SYST' header, and every binder is followed by its stability word.
//   int32/uint32/bool   4 bytes; bool is 0 or 1.
//   int64/uint64        8 bytes, aligned to 4 only.
//   String8             int32 byte length, the bytes, one NUL byte, padding. The empty string
//                       is 00 00 00 00 00 00 00 00.
//   String16            int32 length in 16-bit units, the units, one 16-bit NUL, padding; a null
//                       string is the length -1 alone.
//   C string            the bytes and one NUL, padding.
//   interface token     int32 0x80000000 (strict mode, no policy), int32 -1 (no work source),
//                       int32 0x53595354 ('S','Y','S','T'), the descriptor as String16.
//   binder              a flat_binder_object recorded as an object entry, then int32 stability
//                       (0 for a null binder, kBinderStability otherwise).
//   file descriptor     a flat_binder_object of type BINDER_TYPE_FD recorded as an object entry.
//
// Writes fail as a whole parcel: the first write that fails (no room under kMaxDataSize, a bad
// argument) leaves the bytes as they were and records its status in errorCheck(); from then on
// every write fails with that status and writes nothing, so no later value can stand where the
// failed one should have been. The transport refuses to send such a parcel (the call fails with
// that status, the caller's reply is empty). freeData, setData and the transport's
// ipcSetDataWithObjects start afresh.
//
// Reading past the end gives 0, an empty string or a null binder and leaves the read position
// where it was; the status-returning readers say NOT_ENOUGH_DATA. A failed read never moves the
// read position. Binders and file descriptors are only ever taken from the object entries, never
// from the bytes: reading a binder where plain values were written gives null.
//
// Ownership: the parcel holds a strong reference to every binder it carries and closes the file
// descriptors it owns (dup'ed ones, those written with takeOwnership, received ones) when they
// leave it (freeData, setData, overwrite, destruction).
//
// Threading: one thread at a time; const readers move the read position, so even they must not
// run concurrently on one parcel.
class Parcel {
public:
    // The largest size a parcel's data may grow to; growing beyond it fails with NO_MEMORY.
    static constexpr size_t kMaxDataSize = 1024 * 1024 + 4096;
    // Bytes held inside the parcel object itself: a parcel that stays within them (as most
    // calls and replies do) never touches the heap for its data.
    static constexpr size_t kInlineCapacity = 512;
    // The stability word written after every non-null binder.
    static constexpr int32_t kBinderStability = 12;
    // Size of a binder in the bytes: the flat object and its stability word.
    static constexpr size_t kFlatBinderSize = sizeof(flat_binder_object) + sizeof(int32_t);

    Parcel();
    ~Parcel();
    Parcel(const Parcel&) = delete;
    Parcel& operator=(const Parcel&) = delete;

    const uint8_t* data() const;
    size_t dataSize() const;
    // Bytes from the read position to the end (0 when the position is past the end).
    size_t dataAvail() const;
    size_t dataPosition() const;
    size_t dataCapacity() const;

    // Grows (with zero bytes) or cuts the data; cutting drops the objects that no longer fit
    // and pulls the position back to the new end.
    status_t setDataSize(size_t size);
    // Where the next read or write happens. Any value is accepted; reads beyond the end fail.
    void setDataPosition(size_t pos) const;
    status_t setDataCapacity(size_t size);
    // Replaces the whole contents with plain bytes (no objects); position 0.
    status_t setData(const uint8_t* buffer, size_t len);
    // Empties the parcel and releases its memory, binders and owned file descriptors; clears
    // the error.
    void freeData();
    // NO_ERROR, or the status of the first write that failed since the parcel was last emptied
    // or replaced.
    [[nodiscard]] status_t errorCheck() const;

    status_t writeInterfaceToken(const String16& interface);
    // Reads an interface token; true exactly when it is well formed and names
    // binder->getInterfaceDescriptor(). On false the read position is where it was.
    bool checkInterface(IBinder* binder) const;
    // Like checkInterface() against `interface`.
    bool enforceInterface(const String16& interface, IPCThreadState* threadState = nullptr) const;

    // Writes `len` bytes padded to 4.
    status_t write(const void* data, size_t len);
    // Room for `len` bytes (padding zeroed) at the position, which moves past it; null when the
    // parcel cannot grow. The pointer is valid until the next change of the parcel.
    void* writeInplace(size_t len);
    status_t writeInt32(int32_t value);
    status_t writeUint32(uint32_t value);
    status_t writeInt64(int64_t value);
    status_t writeUint64(uint64_t value);
    status_t writeBool(bool value);
    status_t writeCString(const char* str);
    status_t writeString8(const String8& str);
    status_t writeString16(const String16& str);
    // A null `str` writes the null string (length -1).
    status_t writeString16(const char16_t* str, size_t len);
    status_t writeStrongBinder(const sp<IBinder>& binder);
    // Without takeOwnership the caller keeps `fd` open while the parcel is in use; with it the
    // parcel owns `fd` from the call on, and closes it at once when the write fails.
    status_t writeFileDescriptor(int fd, bool takeOwnership = false);
    // Writes a duplicate of `fd` that the parcel owns.
    status_t writeDupFileDescriptor(int fd);
    // The reply header of a call that raised nothing: int32 0.
    status_t writeNoException();

    // Reads `len` bytes and skips their padding.
    status_t read(void* outData, size_t len) const;
    // `len` bytes at the position (which moves past them and their padding), or null.
    const void* readInplace(size_t len) const;
    int32_t readInt32() const;
    status_t readInt32(int32_t* value) const;
    uint32_t readUint32() const;
    status_t readUint32(uint32_t* value) const;
    int64_t readInt64() const;
    status_t readInt64(int64_t* value) const;
    uint64_t readUint64() const;
    status_t readUint64(uint64_t* value) const;
    bool readBool() const;
    status_t readBool(bool* value) const;
    // Null when no NUL ends the string within the data.
    const char* readCString() const;
    String8 readString8() const;
    // Missing NUL, negative length or a length past the end: an error, *str empty.
    status_t readString8(String8* str) const;
    String16 readString16() const;
    // A null string reads as empty with UNEXPECTED_NULL (and is consumed); malformed ones as
    // empty with an error, not consumed.
    status_t readString16(String16* str) const;
    // The units inside the parcel and their count; null for a null or malformed string.
    const char16_t* readString16Inplace(size_t* outLen) const;
    sp<IBinder> readStrongBinder() const;
    // NO_ERROR with the binder (maybe null) when the position is at a binder entry; BAD_TYPE
    // (no binder there) or NOT_ENOUGH_DATA otherwise, *binder null.
    status_t readStrongBinder(sp<IBinder>* binder) const;
    // The descriptor at the position, still owned by the parcel; BAD_TYPE when there is none.
    int readFileDescriptor() const;
    // Reads the leading int32 of a reply: 0 when none was raised or the reply is empty. The code
    // -128 announces a reply header, whose int32 size (counting itself) is skipped; the result
    // is then 0, or -2 when the header's size does not fit the data.
    int32_t readExceptionCode() const;

    // ---------------------------------------------------------------------------------------
    // For the transport.
    //
    // The parcel keeps, beside its bytes, one entry per object: the offset of its 24-byte
    // flat_binder_object in data() and what it stands for. Entries are kept ascending by
    // offset and never overlap. In the bytes Parcel writes
    //   null binder   type BINDER, flags 0, handle 0, cookie 0, then stability 0
    //   local object  type BINDER, flags 0, handle 0, cookie 0, then stability kBinderStability
    //   other binder  type HANDLE, flags 0, handle 0, cookie 0, then stability kBinderStability
    //   descriptor    type FD, flags 0, handle = the descriptor's number, cookie 0
    // and never a pointer: when sending, the transport rewrites the objects on the wire with
    // its own ids, taking the binder or descriptor from ipcObjectAt(). When receiving, it
    // rebuilds a parcel with ipcSetDataWithObjects(); the bytes are kept as received and the
    // readers use the entries.
    // ---------------------------------------------------------------------------------------

    enum class ObjectKind : uint8_t { kBinder, kFileDescriptor };

    struct Object {
        binder_size_t offset = 0;  // start of the flat object in data()
        ObjectKind kind = ObjectKind::kBinder;
        sp<IBinder> binder;   // kBinder: the object; null for a null binder
        int fd = -1;          // kFileDescriptor: the descriptor
        bool ownsFd = false;  // kFileDescriptor: the parcel closes fd when the entry goes
    };

    // The offsets of the object entries, ascending.
    const binder_size_t* ipcObjects() const;
    size_t ipcObjectsCount() const;
    // Entry `index`; an index past the end ends the process.
    const Object& ipcObjectAt(size_t index) const;
    bool hasFileDescriptors() const;

    // Replaces the whole contents with `size` bytes and the given objects, position 0. Takes
    // ownership of every descriptor in `objects`, whatever their ownsFd says, also on failure
    // (then they are closed at once). BAD_VALUE, leaving the parcel empty, when the size is
    // beyond kMaxDataSize or an entry is not sound: offsets must ascend, be 4-aligned, not
    // overlap and lie with their 24 bytes inside the data; the type word in the bytes must be
    // BINDER or HANDLE for a binder entry and FD for a descriptor entry, whose fd is >= 0.
    [[nodiscard]] status_t ipcSetDataWithObjects(const uint8_t* data, size_t size,
                                                 std::vector<Object> objects);

private:
    // Room for `len` bytes at the position after dropping the objects they cover; the position
    // moves past them. Null, with the error recorded, when the parcel would grow beyond
    // kMaxDataSize; null when a write failed before.
    uint8_t* reserveAt(size_t len);
    // Records `status` as the parcel's error unless one is recorded already; returns it.
    status_t fail(status_t status);
    // Room for `size` bytes in all (kept bytes copied, the rest not initialised).
    [[nodiscard]] bool ensureCapacity(size_t size);
    // Back to the inline bytes; the heap block, if any, is freed. Sizes are the caller's.
    void releaseStorage();
    // The bytes become a copy of `data` (which may lie inside the current bytes); position 0,
    // no error. The objects must have been released.
    [[nodiscard]] status_t replaceData(const uint8_t* data, size_t size);
    // `len` bytes at the position when that many are left; the position does not move.
    const uint8_t* peek(size_t len) const;
    status_t writeObject(const flat_binder_object& flat, Object entry);
    status_t writeAligned(const void* value, size_t len);
    status_t readAligned(void* value, size_t len) const;
    status_t readString8Inplace(const char** chars, size_t* len) const;
    status_t readString16InplaceChecked(const char16_t** units, size_t* len) const;
    // The entry standing exactly at `offset`, or null.
    const Object* objectAt(size_t offset) const;
    // Drops (closing owned descriptors) the entries whose bytes meet [begin, end).
    void dropObjectsIn(size_t begin, size_t end);
    void releaseObjects();
    static void releaseObject(Object* object);

    // The bytes: [0, mDataSize) of mData, which is mInline or a heap block of mCapacity bytes
    // owned by the parcel. Bytes past mDataSize are not initialised. A parcel is neither copied
    // nor moved, so mData may point into the object itself.
    uint8_t* mData = mInline;
    size_t mDataSize = 0;
    size_t mCapacity = kInlineCapacity;
    mutable size_t mDataPos = 0;
    status_t mError = NO_ERROR;  // see errorCheck()
    std::vector<Object> mObjects;
    std::vector<binder_size_t> mObjectOffsets;  // mObjects[i].offset, for ipcObjects()
    alignas(8) uint8_t mInline[kInlineCapacity];
};

}  // namespace android
