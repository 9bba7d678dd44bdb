// Holds the values of a call or reply as one run of bytes, with a side list of the binders and
// file descriptors that stand in it. Writes pad to 4 bytes and release objects they overwrite;
// reads check bounds before they move mDataPos. The first failed write stays in mError and blocks
// later ones until the parcel is freed or its data replaced. mObjects and mObjectOffsets are
// parallel and sorted by offset, so any change must touch both. Bytes start in mInline and move to
// the heap when they outgrow it.
#define LOG_TAG "Parcel"

#include <binder/Parcel.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <utility>

#include <log/log.h>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "values are copied to the parcel in host order, which must be little-endian");

namespace android {

namespace {

constexpr int32_t kStrictModeNoPolicy = std::numeric_limits<int32_t>::min();  // 0x80000000
constexpr int32_t kWorkSourceUnset = -1;
constexpr int32_t kInterfaceHeader = static_cast<int32_t>(B_PACK_CHARS('S', 'Y', 'S', 'T'));
constexpr int32_t kNullString16 = -1;
constexpr int32_t kExceptionHasReplyHeader = -128;
constexpr int32_t kExceptionBadParcelable = -2;
constexpr size_t kFlatObjectSize = sizeof(flat_binder_object);

// Rounds up to a multiple of 4. Callers keep `len` at or below kMaxDataSize (or the data size),
// so this cannot overflow.
constexpr size_t pad4(size_t len) {
    // 5 gives 8 and 8 stays 8, as 11 with its low two bits cleared is 8.
    return (len + 3) & ~static_cast<size_t>(3);
}

void closeDescriptors(std::vector<Parcel::Object>* objects) {
    std::vector<int> fds;
    for (const Parcel::Object& object : *objects) {
        if (object.kind == Parcel::ObjectKind::kFileDescriptor && object.fd >= 0) {
            fds.push_back(object.fd);
        }
    }
    // A list may be refused because it names a descriptor twice. Closing the number twice could
    // close a file another thread had just opened under it, so repeats go first.
    std::sort(fds.begin(), fds.end());
    fds.erase(std::unique(fds.begin(), fds.end()), fds.end());
    for (int fd : fds) close(fd);
    objects->clear();
}

// Each descriptor entry comes to own its number, so a repeat would be closed twice. Sorting puts
// equal numbers side by side: 7, 3, 7 becomes 3, 7, 7.
bool hasDuplicateDescriptors(const std::vector<Parcel::Object>& objects) {
    std::vector<int> fds;
    for (const Parcel::Object& object : objects) {
        if (object.kind == Parcel::ObjectKind::kFileDescriptor) fds.push_back(object.fd);
    }
    std::sort(fds.begin(), fds.end());
    return std::adjacent_find(fds.begin(), fds.end()) != fds.end();
}

// Whether `object` may stand at `offset` in `data` of `size` bytes, after an object that ended
// at `previousEnd`.
bool isSoundObject(const uint8_t* data, size_t size, size_t previousEnd,
                   const Parcel::Object& object) {
    // Starting at or after previousEnd means the objects ascend and do not overlap, which lets
    // ipcSetDataWithObjects append their offsets without sorting.
    if (object.offset % 4 != 0 || object.offset < previousEnd) return false;
    // The size is tested first, because size - kFlatObjectSize would wrap for a short buffer.
    if (size < kFlatObjectSize || object.offset > size - kFlatObjectSize) return false;
    uint32_t type;
    memcpy(&type, data + object.offset, sizeof(type));
    if (object.kind == Parcel::ObjectKind::kBinder) {
        return type == BINDER_TYPE_BINDER || type == BINDER_TYPE_HANDLE;
    }
    return object.kind == Parcel::ObjectKind::kFileDescriptor && type == BINDER_TYPE_FD &&
           object.fd >= 0;
}

}  // namespace

Parcel::Parcel() = default;

Parcel::~Parcel() {
    if (!mObjects.empty()) releaseObjects();  // the common parcel, bytes alone, skips the call
    releaseStorage();
}

const uint8_t* Parcel::data() const {
    return mData;
}

size_t Parcel::dataSize() const {
    return mDataSize;
}

size_t Parcel::dataAvail() const {
    // The position may lie past the end, where a plain subtraction would wrap to a huge count.
    return mDataPos < mDataSize ? mDataSize - mDataPos : 0;
}

size_t Parcel::dataPosition() const {
    return mDataPos;
}

size_t Parcel::dataCapacity() const {
    return mCapacity;
}

// Grows to double the capacity, capped at kMaxDataSize, or to the requested size if that is
// larger, so repeated appends rarely copy. With a capacity of 200 and a limit well above, 210
// gives 400 and 500 gives 500. On failure the old bytes and capacity stand.
bool Parcel::ensureCapacity(size_t size) {
    if (size <= mCapacity) return true;
    if (size > kMaxDataSize) return false;
    const size_t capacity = std::max(size, std::min(mCapacity * 2, kMaxDataSize));
    auto* grown = static_cast<uint8_t*>(malloc(capacity));
    if (grown == nullptr) return false;
    memcpy(grown, mData, mDataSize);
    // releaseStorage points mData back at mInline and resets mCapacity, so the new values can be
    // set only after it.
    releaseStorage();
    mData = grown;
    mCapacity = capacity;
    return true;
}

void Parcel::releaseStorage() {
    // mInline is part of the parcel itself and must not reach free().
    if (mData != mInline) free(mData);
    mData = mInline;
    mCapacity = kInlineCapacity;
}

// The caller has checked the size limit and released the old objects. On NO_MEMORY the bytes, size
// and position are unchanged.
status_t Parcel::replaceData(const uint8_t* data, size_t size) {
    if (size > mCapacity) {
        // `data` may lie inside the old bytes: copy before letting them go.
        auto* fresh = static_cast<uint8_t*>(malloc(size));
        if (fresh == nullptr) return NO_MEMORY;
        memcpy(fresh, data, size);
        releaseStorage();
        mData = fresh;
        mCapacity = size;
    } else if (size > 0) {
        // The source may overlap the parcel's own bytes, which memcpy does not allow.
        memmove(mData, data, size);
    }
    mDataSize = size;
    mDataPos = 0;
    mError = NO_ERROR;
    return NO_ERROR;
}

status_t Parcel::setDataSize(size_t size) {
    if (size > kMaxDataSize) return NO_MEMORY;
    // An object that merely reaches past the new end is released too, since its remaining bytes
    // could not be read whole.
    if (size < mDataSize) dropObjectsIn(size, std::numeric_limits<size_t>::max());
    if (!ensureCapacity(size)) return NO_MEMORY;
    // Storage past the old end may hold leftovers of earlier contents, so growth clears it.
    if (size > mDataSize) memset(mData + mDataSize, 0, size - mDataSize);
    mDataSize = size;
    mDataPos = std::min(mDataPos, size);
    return NO_ERROR;
}

// The position is not checked. Past the end, reads fail and dataAvail gives 0, while a write that
// fits the limit zeroes the gap first.
void Parcel::setDataPosition(size_t pos) const {
    mDataPos = pos;
}

// Only ever grows: a size below the current capacity succeeds and changes nothing.
status_t Parcel::setDataCapacity(size_t size) {
    if (size > kMaxDataSize || !ensureCapacity(size)) return NO_MEMORY;
    return NO_ERROR;
}

// Copies bytes alone. Binders or descriptors described in them are not registered as objects, so
// reading one gives BAD_TYPE.
status_t Parcel::setData(const uint8_t* buffer, size_t len) {
    if (len > kMaxDataSize) return NO_MEMORY;
    if (buffer == nullptr && len > 0) return BAD_VALUE;
    // Objects only: the bytes stay until replaceData has copied `buffer`.
    if (!mObjects.empty()) releaseObjects();
    return replaceData(buffer, len);
}

// Also clears a sticky error and returns to inline storage, so the parcel can be filled again.
void Parcel::freeData() {
    releaseObjects();
    releaseStorage();
    mDataSize = 0;
    mDataPos = 0;
    mError = NO_ERROR;
}

status_t Parcel::errorCheck() const {
    return mError;
}

status_t Parcel::fail(status_t status) {
    // The first failure is kept as the cause; a later one is returned to its caller but does not
    // replace it.
    if (mError == NO_ERROR) mError = status;
    return status;
}

// ---- interface token and exception header ----

// The three header words and the descriptor as a String16 (length, units, a 0 unit, padding),
// reserved at once: a token is written whole or not at all.
status_t Parcel::writeInterfaceToken(const String16& interface) {
    const size_t len = interface.size();
    if (mError != NO_ERROR) return mError;
    // Bounded by division before multiplying, so `bytes` cannot overflow.
    if (len > kMaxDataSize / sizeof(char16_t)) return fail(NO_MEMORY);
    const size_t bytes = len * sizeof(char16_t);
    const int32_t head[4] = {kStrictModeNoPolicy, kWorkSourceUnset, kInterfaceHeader,
                             static_cast<int32_t>(len)};
    // A descriptor of 4 units takes 16 + 8 + 2 = 26 bytes, which reserveAt pads to 28.
    uint8_t* out = reserveAt(sizeof head + bytes + sizeof(char16_t));
    if (out == nullptr) return mError;
    memcpy(out, head, sizeof head);
    if (len > 0) memcpy(out + sizeof head, interface.c_str(), bytes);
    memset(out + sizeof head + bytes, 0, sizeof(char16_t));
    return NO_ERROR;
}

// The token is compared where it lies: the interface word, the descriptor's length, its units
// and the 0 unit after them against `interface`, without building a string. The position moves
// past the token only when it matches.
bool Parcel::enforceInterface(const String16& interface, IPCThreadState* /*threadState*/) const {
    const size_t len = interface.size();
    const size_t bytes = (len + 1) * sizeof(char16_t);  // with the 0 unit
    // For 4 units, bytes is 10 and token is 16 + 12 = 28, matching what writeInterfaceToken
    // reserves.
    const size_t token = 4 * sizeof(int32_t) + pad4(bytes);
    // mDataPos is compared with mDataSize before the subtraction, which would otherwise wrap.
    if (mDataPos % alignof(char16_t) != 0 || mDataPos > mDataSize || token > mDataSize - mDataPos) {
        return false;
    }
    const uint8_t* in = mData + mDataPos;
    int32_t words[4];
    memcpy(words, in, sizeof words);
    char16_t nul;
    memcpy(&nul, in + sizeof words + bytes - sizeof(char16_t), sizeof nul);
    // words[0] and words[1] may hold anything; only the interface word, the length and the text
    // decide.
    if (words[2] != kInterfaceHeader || words[3] < 0 || static_cast<size_t>(words[3]) != len ||
        nul != u'\0' || memcmp(in + sizeof words, interface.c_str(), len * sizeof(char16_t)) != 0) {
        return false;
    }
    mDataPos += token;
    return true;
}

bool Parcel::checkInterface(IBinder* binder) const {
    if (binder == nullptr) return false;
    // On a BpBinder whose descriptor is not yet cached, this makes a remote call.
    return enforceInterface(binder->getInterfaceDescriptor());
}

status_t Parcel::writeNoException() {
    return writeInt32(0);
}

int32_t Parcel::readExceptionCode() const {
    const int32_t code = readInt32();
    if (code != kExceptionHasReplyHeader) return code;
    const size_t headerStart = mDataPos;
    int32_t headerSize = 0;
    // The read must succeed before the last comparison: only then is headerStart known to lie
    // within the data.
    if (readInt32(&headerSize) != NO_ERROR || headerSize < static_cast<int32_t>(sizeof(int32_t)) ||
        static_cast<size_t>(headerSize) > mDataSize - headerStart) {
        return kExceptionBadParcelable;
    }
    // The header's size counts its own word, so the skip starts from before that word: a size of
    // 12 read at 4 moves the position to 16.
    mDataPos = headerStart + static_cast<size_t>(headerSize);
    return 0;
}

// ---- plain values ----

uint8_t* Parcel::reserveAt(size_t len) {
    // The common case, appending within the capacity: nothing lies past the end (no object to
    // drop, no gap to zero), and only the padding of the last word needs clearing.
    const size_t room = mCapacity - mDataSize;
    // len is compared before pad4(len), because padding a huge length wraps: the largest size_t
    // would pad to 0 and seem to fit.
    if (mError == NO_ERROR && mDataPos == mDataSize && len <= room && pad4(len) <= room) {
        uint8_t* out = mData + mDataPos;
        const size_t padded = pad4(len);
        if (padded != len) {
            const uint32_t zero = 0;
            // Clears the whole last word before the caller fills its part. For len 5, bytes 4 to 7
            // become 0 and the caller then writes byte 4.
            memcpy(out + padded - sizeof zero, &zero, sizeof zero);
        }
        mDataPos += padded;
        mDataSize = mDataPos;
        return out;
    }
    if (mError != NO_ERROR) return nullptr;
    const size_t padded = pad4(len);
    // A length whose padding wrapped is caught by the first test. The second subtracts instead of
    // adding, so a far position cannot overflow the sum.
    if (len > kMaxDataSize || mDataPos > kMaxDataSize - padded) {
        fail(NO_MEMORY);
        return nullptr;
    }
    const size_t end = mDataPos + padded;
    // Overwriting part of an object releases it; otherwise a later read at its offset would return
    // a binder or descriptor its bytes no longer describe.
    dropObjectsIn(mDataPos, end);
    if (end > mDataSize) {
        if (!ensureCapacity(end)) {
            fail(NO_MEMORY);
            return nullptr;
        }
        // Only a gap left by setDataPosition is zeroed; the caller writes the rest.
        if (mDataPos > mDataSize) memset(mData + mDataSize, 0, mDataPos - mDataSize);
        mDataSize = end;
    }
    uint8_t* out = mData + mDataPos;
    if (padded > len) memset(out + len, 0, padded - len);
    mDataPos = end;
    return out;
}

// Checks that len bytes remain without moving the position. Comparing the position first keeps the
// subtraction from wrapping.
const uint8_t* Parcel::peek(size_t len) const {
    if (mDataPos > mDataSize || len > mDataSize - mDataPos) return nullptr;
    return mData + mDataPos;
}

status_t Parcel::write(const void* data, size_t len) {
    if (mError != NO_ERROR) return mError;
    // Writing nothing succeeds even with a null pointer, but not once an earlier write has failed.
    if (len == 0) return NO_ERROR;
    if (data == nullptr) return fail(BAD_VALUE);
    uint8_t* out = reserveAt(len);
    if (out == nullptr) return mError;
    memcpy(out, data, len);
    return NO_ERROR;
}

// The caller must fill all len bytes, as only padding and a skipped gap are cleared. The pointer
// goes stale once the storage is replaced or freed.
void* Parcel::writeInplace(size_t len) {
    return reserveAt(len);
}

// `len` is 4 or 8. The common case, appending within the capacity, needs no padding and cannot
// meet an object (objects lie before the end).
status_t Parcel::writeAligned(const void* value, size_t len) {
    if (mError == NO_ERROR && mDataPos == mDataSize && len <= mCapacity - mDataSize) {
        memcpy(mData + mDataPos, value, len);
        mDataPos += len;
        mDataSize = mDataPos;
        return NO_ERROR;
    }
    // Overwrites, gaps, growth and earlier errors take the full path through reserveAt.
    return write(value, len);
}

status_t Parcel::writeInt32(int32_t value) {
    return writeAligned(&value, sizeof(value));
}

status_t Parcel::writeUint32(uint32_t value) {
    return writeAligned(&value, sizeof(value));
}

status_t Parcel::writeInt64(int64_t value) {
    return writeAligned(&value, sizeof(value));
}

status_t Parcel::writeUint64(uint64_t value) {
    return writeAligned(&value, sizeof(value));
}

status_t Parcel::writeBool(bool value) {
    return writeInt32(value ? 1 : 0);
}

status_t Parcel::read(void* outData, size_t len) const {
    if (len == 0) return NO_ERROR;
    const void* in = readInplace(len);
    if (in == nullptr) return NOT_ENOUGH_DATA;
    memcpy(outData, in, len);
    return NO_ERROR;
}

const void* Parcel::readInplace(size_t len) const {
    // Keeps pad4 from wrapping on a huge length.
    if (len > mDataSize) return nullptr;
    const size_t padded = pad4(len);
    // The padding must be there as well: 5 bytes need 8 available.
    const uint8_t* in = peek(padded);
    if (in == nullptr) return nullptr;
    mDataPos += padded;
    return in;
}

// Copies byte by byte through memcpy, since setDataPosition may have left an unaligned position.
// On failure neither the value nor the position changes.
status_t Parcel::readAligned(void* value, size_t len) const {
    const uint8_t* in = peek(len);
    if (in == nullptr) return NOT_ENOUGH_DATA;
    memcpy(value, in, len);
    mDataPos += len;
    return NO_ERROR;
}

status_t Parcel::readInt32(int32_t* value) const {
    return readAligned(value, sizeof(*value));
}

// A stored 0 and missing data look alike here; the overload that returns a status tells them
// apart. The same goes for the other numeric readers that return their value.
int32_t Parcel::readInt32() const {
    int32_t value = 0;
    return readInt32(&value) == NO_ERROR ? value : 0;
}

status_t Parcel::readUint32(uint32_t* value) const {
    return readAligned(value, sizeof(*value));
}

uint32_t Parcel::readUint32() const {
    uint32_t value = 0;
    return readUint32(&value) == NO_ERROR ? value : 0;
}

status_t Parcel::readInt64(int64_t* value) const {
    return readAligned(value, sizeof(*value));
}

int64_t Parcel::readInt64() const {
    int64_t value = 0;
    return readInt64(&value) == NO_ERROR ? value : 0;
}

status_t Parcel::readUint64(uint64_t* value) const {
    return readAligned(value, sizeof(*value));
}

uint64_t Parcel::readUint64() const {
    uint64_t value = 0;
    return readUint64(&value) == NO_ERROR ? value : 0;
}

// Any nonzero word reads as true; a failed read stores false.
status_t Parcel::readBool(bool* value) const {
    int32_t word = 0;
    const status_t status = readInt32(&word);
    *value = status == NO_ERROR && word != 0;
    return status;
}

bool Parcel::readBool() const {
    return readInt32() != 0;
}

// ---- strings ----

status_t Parcel::writeCString(const char* str) {
    if (mError != NO_ERROR) return mError;
    if (str == nullptr) return fail(BAD_VALUE);
    // The NUL is written too, because readCString finds the end by it: no length is stored.
    return write(str, strlen(str) + 1);
}

const char* Parcel::readCString() const {
    const size_t avail = dataAvail();
    if (avail == 0) return nullptr;
    const char* str = reinterpret_cast<const char*>(mData + mDataPos);
    // The search is bounded by the remaining bytes, so an unterminated string gives null instead
    // of running past the data.
    const void* nul = memchr(str, 0, avail);
    if (nul == nullptr) return nullptr;
    const size_t len = static_cast<size_t>(static_cast<const char*>(nul) - str) + 1;
    // The final padding may be missing: a 3-byte string with 3 bytes left moves the position by 3,
    // not 4.
    mDataPos += std::min(pad4(len), avail);
    return str;
}

status_t Parcel::writeString8(const String8& str) {
    if (mError != NO_ERROR) return mError;
    const size_t len = str.length();
    if (len > kMaxDataSize) return fail(NO_MEMORY);
    // The stored length leaves out the NUL, but the space includes it: 4 characters take 4 + 4 + 1
    // = 9 bytes, padded to 12.
    uint8_t* out = reserveAt(sizeof(int32_t) + len + 1);
    if (out == nullptr) return mError;
    const int32_t length = static_cast<int32_t>(len);
    memcpy(out, &length, sizeof(length));
    if (len > 0) memcpy(out + sizeof(length), str.c_str(), len);
    out[sizeof(length) + len] = 0;
    return NO_ERROR;
}

// Runs once per text of every record read: the bounds are checked on the members directly.
status_t Parcel::readString8Inplace(const char** chars, size_t* len) const {
    if (mDataPos > mDataSize || mDataSize - mDataPos < sizeof(int32_t)) return NOT_ENOUGH_DATA;
    const uint8_t* in = mData + mDataPos;
    int32_t length;
    memcpy(&length, in, sizeof(length));
    if (length < 0) return BAD_VALUE;
    const size_t avail = mDataSize - mDataPos - sizeof(int32_t);
    // No overflow: length < 2^31. The padded size covers the NUL.
    const size_t padded = pad4(static_cast<size_t>(length) + 1);
    if (padded > avail) return NOT_ENOUGH_DATA;
    const char* str = reinterpret_cast<const char*>(in + sizeof(int32_t));
    // Within bounds, as padded is at least length + 1. Zero bytes earlier in the text are
    // accepted; only the one at `length` is required.
    if (str[length] != '\0') return BAD_VALUE;
    *chars = str;
    *len = static_cast<size_t>(length);
    // Reached only on success, so a refused string leaves the position at its length word.
    mDataPos += sizeof(int32_t) + padded;
    return NO_ERROR;
}

// Failure stores an empty string, so only the status tells it from a text that is really empty.
status_t Parcel::readString8(String8* str) const {
    const char* chars = nullptr;
    size_t len = 0;
    const status_t status = readString8Inplace(&chars, &len);
    *str = status == NO_ERROR ? String8(chars, len) : String8();
    return status;
}

// Built in place from the parcel's bytes: one allocation for a non-empty text, none for an
// empty one, and no empty string made first only to be replaced.
String8 Parcel::readString8() const {
    const char* chars = nullptr;
    size_t len = 0;
    if (readString8Inplace(&chars, &len) != NO_ERROR) return String8();
    return String8(chars, len);
}

status_t Parcel::writeString16(const String16& str) {
    return writeString16(str.c_str(), str.size());
}

status_t Parcel::writeString16(const char16_t* str, size_t len) {
    // A null pointer is stored as length -1 with no units, distinct from an empty string, which
    // has length 0 and a terminator.
    if (str == nullptr) return writeInt32(kNullString16);
    if (mError != NO_ERROR) return mError;
    if (len > kMaxDataSize / sizeof(char16_t)) return fail(NO_MEMORY);
    const size_t bytes = len * sizeof(char16_t);
    // Two units take 4 + 4 + 2 = 10 bytes, padded to 12.
    uint8_t* out = reserveAt(sizeof(int32_t) + bytes + sizeof(char16_t));
    if (out == nullptr) return mError;
    const int32_t length = static_cast<int32_t>(len);
    memcpy(out, &length, sizeof(length));
    if (len > 0) memcpy(out + sizeof(length), str, bytes);
    memset(out + sizeof(length) + bytes, 0, sizeof(char16_t));
    return NO_ERROR;
}

status_t Parcel::readString16InplaceChecked(const char16_t** units, size_t* len) const {
    *units = nullptr;
    *len = 0;
    const uint8_t* in = peek(sizeof(int32_t));
    if (in == nullptr) return NOT_ENOUGH_DATA;
    int32_t length;
    memcpy(&length, in, sizeof(length));
    if (length == kNullString16) {
        // A null string is a complete value, so it is consumed although the status is not
        // NO_ERROR; the other failures leave the position alone.
        mDataPos += sizeof(int32_t);
        return UNEXPECTED_NULL;
    }
    // The units are handed out in place as char16_t, so they must be aligned; the 4-byte length
    // before them keeps the position's alignment.
    if (length < 0 || mDataPos % alignof(char16_t) != 0) return BAD_VALUE;
    const size_t avail = dataAvail() - sizeof(int32_t);
    // (length + 1) units must fit; compared by division so that no product can overflow.
    if (static_cast<size_t>(length) >= avail / sizeof(char16_t)) return NOT_ENOUGH_DATA;
    const size_t bytes = (static_cast<size_t>(length) + 1) * sizeof(char16_t);
    // Catches cut-off padding: 2 units and their terminator fill 6 bytes, which pass the test
    // above with 6 available but need 8.
    if (pad4(bytes) > avail) return NOT_ENOUGH_DATA;
    const uint8_t* first = in + sizeof(int32_t);
    char16_t nul;
    memcpy(&nul, first + bytes - sizeof(char16_t), sizeof(nul));
    if (nul != u'\0') return BAD_VALUE;
    *units = reinterpret_cast<const char16_t*>(first);
    *len = static_cast<size_t>(length);
    mDataPos += sizeof(int32_t) + pad4(bytes);
    return NO_ERROR;
}

// A null string and a malformed one both return null with a length of 0.
const char16_t* Parcel::readString16Inplace(size_t* outLen) const {
    const char16_t* units = nullptr;
    size_t len = 0;
    const status_t status = readString16InplaceChecked(&units, &len);
    *outLen = status == NO_ERROR ? len : 0;
    return status == NO_ERROR ? units : nullptr;
}

status_t Parcel::readString16(String16* str) const {
    const char16_t* units = nullptr;
    size_t len = 0;
    const status_t status = readString16InplaceChecked(&units, &len);
    *str = status == NO_ERROR ? String16(units, len) : String16();
    return status;
}

String16 Parcel::readString16() const {
    String16 str;
    (void)readString16(&str);
    return str;
}

// ---- objects ----

status_t Parcel::writeObject(const flat_binder_object& flat, Object entry) {
    const bool isBinder = entry.kind == ObjectKind::kBinder;
    // A binder takes more room than a descriptor: a stability word follows its flat object, 0 when
    // the binder is null.
    const size_t len = isBinder ? kFlatBinderSize : kFlatObjectSize;
    if (mError != NO_ERROR) return mError;
    if (mDataPos % 4 != 0) return fail(BAD_VALUE);  // objects stand at 4-aligned offsets
    // Saved now because reserveAt moves mDataPos past the object.
    const size_t offset = mDataPos;
    uint8_t* out = reserveAt(len);
    if (out == nullptr) return mError;
    memcpy(out, &flat, sizeof(flat));
    if (isBinder) {
        const int32_t stability = entry.binder != nullptr ? kBinderStability : 0;
        memcpy(out + sizeof(flat), &stability, sizeof(stability));
    }
    entry.offset = offset;
    // reserveAt has released any object that stood here, so the offset is not in the list and
    // lower_bound gives its place. With offsets 0 and 64, one at 32 goes in at index 1, in both
    // vectors.
    const auto at = std::lower_bound(mObjectOffsets.begin(), mObjectOffsets.end(), offset);
    const size_t index = static_cast<size_t>(at - mObjectOffsets.begin());
    mObjectOffsets.insert(at, offset);
    mObjects.insert(mObjects.begin() + static_cast<ptrdiff_t>(index), std::move(entry));
    return NO_ERROR;
}

status_t Parcel::writeStrongBinder(const sp<IBinder>& binder) {
    flat_binder_object flat{};
    flat.type = BINDER_TYPE_BINDER;
    // Only the type goes into the bytes; the reference itself is kept in the entry. A null binder
    // is written as BINDER_TYPE_BINDER.
    if (binder != nullptr && binder->localBinder() == nullptr) flat.type = BINDER_TYPE_HANDLE;
    Object entry;
    entry.kind = ObjectKind::kBinder;
    entry.binder = binder;
    return writeObject(flat, std::move(entry));
}

// With takeOwnership the descriptor is the parcel's from this call on: it is closed here if the
// write fails, otherwise when its object is released. Without it the caller must keep it open
// while the parcel is in use.
status_t Parcel::writeFileDescriptor(int fd, bool takeOwnership) {
    if (fd < 0) return fail(BAD_VALUE);
    flat_binder_object flat{};
    flat.type = BINDER_TYPE_FD;
    flat.handle = static_cast<uint64_t>(fd);
    Object entry;
    entry.kind = ObjectKind::kFileDescriptor;
    entry.fd = fd;
    entry.ownsFd = takeOwnership;
    const status_t status = writeObject(flat, std::move(entry));
    if (status != NO_ERROR && takeOwnership) close(fd);
    return status;
}

status_t Parcel::writeDupFileDescriptor(int fd) {
    // Checked before duplicating, so a parcel that has already failed does not create a descriptor
    // only to close it.
    if (mError != NO_ERROR) return mError;
    if (fd < 0) return fail(BAD_VALUE);
    const int dupFd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dupFd < 0) return fail(-errno);
    return writeFileDescriptor(dupFd, true);
}

const Parcel::Object* Parcel::objectAt(size_t offset) const {
    const auto at = std::lower_bound(mObjectOffsets.begin(), mObjectOffsets.end(), offset);
    // Only an exact start counts; a position inside an object finds nothing.
    if (at == mObjectOffsets.end() || *at != offset) return nullptr;
    return &mObjects[static_cast<size_t>(at - mObjectOffsets.begin())];
}

status_t Parcel::readStrongBinder(sp<IBinder>* binder) const {
    *binder = nullptr;
    if (peek(kFlatBinderSize) == nullptr) return NOT_ENOUGH_DATA;
    // The recorded object decides, not the bytes: data that merely resembles a binder gives
    // BAD_TYPE. A recorded null binder reads as null with NO_ERROR.
    const Object* object = objectAt(mDataPos);
    if (object == nullptr || object->kind != ObjectKind::kBinder) return BAD_TYPE;
    *binder = object->binder;
    mDataPos += kFlatBinderSize;
    return NO_ERROR;
}

sp<IBinder> Parcel::readStrongBinder() const {
    sp<IBinder> binder;
    (void)readStrongBinder(&binder);
    return binder;
}

// Failure is the negative BAD_TYPE. A descriptor the parcel owns stays its own, so a caller that
// needs it longer than the parcel must duplicate it.
int Parcel::readFileDescriptor() const {
    if (peek(kFlatObjectSize) == nullptr) return BAD_TYPE;
    const Object* object = objectAt(mDataPos);
    if (object == nullptr || object->kind != ObjectKind::kFileDescriptor) return BAD_TYPE;
    mDataPos += kFlatObjectSize;
    return object->fd;
}

void Parcel::releaseObject(Object* object) {
    if (object->kind == ObjectKind::kFileDescriptor && object->ownsFd && object->fd >= 0) {
        close(object->fd);
    }
    // Resetting the entry makes a second release harmless: the number is not closed again.
    object->fd = -1;
    object->binder.clear();
}

void Parcel::dropObjectsIn(size_t begin, size_t end) {
    // Offsets ascend, so if the last object ends at or before `begin`, none overlaps the range.
    if (mObjects.empty() || mObjects.back().offset + kFlatObjectSize <= begin) return;
    size_t kept = 0;
    for (size_t i = 0; i < mObjects.size(); ++i) {
        const size_t offset = mObjects[i].offset;
        // The range excludes `end`; sharing a single byte of the flat object is enough to release
        // it.
        if (offset < end && offset + kFlatObjectSize > begin) {
            releaseObject(&mObjects[i]);
            continue;
        }
        // Survivors slide down over released entries, keeping their order, so both vectors stay
        // parallel and sorted.
        if (kept != i) mObjects[kept] = std::move(mObjects[i]);
        mObjectOffsets[kept] = offset;
        ++kept;
    }
    mObjects.resize(kept);
    mObjectOffsets.resize(kept);
}

void Parcel::releaseObjects() {
    for (Object& object : mObjects) releaseObject(&object);
    mObjects.clear();
    mObjectOffsets.clear();
}

const binder_size_t* Parcel::ipcObjects() const {
    return mObjectOffsets.data();
}

size_t Parcel::ipcObjectsCount() const {
    return mObjectOffsets.size();
}

const Parcel::Object& Parcel::ipcObjectAt(size_t index) const {
    // An index out of range aborts the process instead of returning a status.
    LOG_ALWAYS_FATAL_IF(index >= mObjects.size(), "object %zu of %zu", index, mObjects.size());
    return mObjects[index];
}

bool Parcel::hasFileDescriptors() const {
    return std::any_of(mObjects.begin(), mObjects.end(), [](const Object& object) {
        return object.kind == ObjectKind::kFileDescriptor;
    });
}

// Takes over every descriptor in `objects` whatever the outcome: on failure they are closed and
// the parcel is left empty, so the caller must not close them.
status_t Parcel::ipcSetDataWithObjects(const uint8_t* data, size_t size,
                                       std::vector<Object> objects) {
    bool sound = size <= kMaxDataSize && (data != nullptr || size == 0) &&
                 !hasDuplicateDescriptors(objects);
    size_t previousEnd = 0;
    for (size_t i = 0; sound && i < objects.size(); ++i) {
        sound = isSoundObject(data, size, previousEnd, objects[i]);
        previousEnd = objects[i].offset + kFlatObjectSize;
    }
    if (!sound) {
        // The incoming objects are not yet in the parcel, so freeData would not close their
        // descriptors.
        closeDescriptors(&objects);
        freeData();
        return BAD_VALUE;
    }
    // Releases the old objects but not the old bytes, which `data` may point into; it also empties
    // mObjectOffsets for the loop below.
    releaseObjects();
    if (replaceData(data, size) != NO_ERROR) {
        closeDescriptors(&objects);
        freeData();
        return NO_MEMORY;
    }
    for (Object& object : objects) {
        const bool isFd = object.kind == ObjectKind::kFileDescriptor;
        // Ownership follows from the kind alone, whatever the caller had set in ownsFd.
        object.ownsFd = isFd;
        if (!isFd) object.fd = -1;
        mObjectOffsets.push_back(object.offset);
    }
    mObjects = std::move(objects);
    return NO_ERROR;
}

}  // namespace android
