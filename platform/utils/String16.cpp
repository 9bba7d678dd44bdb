/*
 * Implements a UTF-16 string whose copies share one reference-counted buffer. Copying only takes a
 * reference; assigning raw units builds a fresh buffer, and appending goes through editResize,
 * which picks between resizing in place and copying first. Each object owns one reference, if only
 * to the shared empty buffer, so mString is never null and the destructor releases it without a
 * check.
 */
#include <utils/String16.h>

#include <string.h>

#include <algorithm>
#include <string>

#include <log/log.h>
#include <utils/String8.h>

#include "SharedBuffer.h"
#include "Unicode.h"

// Representation: mString points at the data of a SharedBuffer holding the units and a NUL
// unit. All empty strings share one buffer that is never freed.

namespace android {
namespace {

// Keeps (units + 1) * sizeof(char16_t) from wrapping: callers allow at most kMaxUnits - 1 units,
// plus the NUL.
constexpr size_t kMaxUnits = (SIZE_MAX / sizeof(char16_t)) - 1;

SharedBuffer* emptyBuffer() {
    static SharedBuffer* const sEmpty = [] {
        SharedBuffer* buffer = SharedBuffer::alloc(sizeof(char16_t));
        LOG_ALWAYS_FATAL_IF(buffer == nullptr, "out of memory for the empty string");
        static_cast<char16_t*>(buffer->data())[0] = 0;
        return buffer;  // the reference held here keeps it forever
    }();
    return sEmpty;
}

// Takes a reference for the caller, matched by the release its string makes later.
const char16_t* emptyString() {
    SharedBuffer* buffer = emptyBuffer();
    buffer->acquire();
    return static_cast<const char16_t*>(buffer->data());
}

const SharedBuffer* bufferOf(const char16_t* string) {
    return SharedBuffer::fromData(string);
}

const char16_t* allocString(const char16_t* data, size_t units) {
    if (units == 0) return emptyString();
    if (units > kMaxUnits - 1) return nullptr;
    SharedBuffer* buffer = SharedBuffer::alloc((units + 1) * sizeof(char16_t));
    if (!buffer) return nullptr;
    char16_t* chars = static_cast<char16_t*>(buffer->data());
    memcpy(chars, data, units * sizeof(char16_t));
    chars[units] = 0;
    return chars;
}

// Used by constructors, which cannot return a status: a failed allocation yields an empty string.
const char16_t* allocOrEmpty(const char16_t* data, size_t units) {
    const char16_t* s = allocString(data, units);
    return s ? s : emptyString();
}

const char16_t* fromUtf8(const char* data, size_t length) {
    const std::u16string utf16 = unicode::utf8ToUtf16(data, length);
    return allocOrEmpty(utf16.data(), utf16.size());
}

size_t strlen16(const char16_t* s) {
    size_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

}  // namespace

String16::String16() : mString(emptyString()) {}

String16::String16(const String16& o) : mString(o.mString) {
    bufferOf(mString)->acquire();
}

String16::String16(String16&& o) noexcept : mString(o.mString) {
    // The source must stay valid, since its destructor releases whatever mString points at.
    o.mString = emptyString();
}

String16::String16(const char* utf8)
    : mString(utf8 ? fromUtf8(utf8, strlen(utf8)) : emptyString()) {}

String16::String16(const char* utf8, size_t numBytes)
    : mString(utf8 ? fromUtf8(utf8, numBytes) : emptyString()) {}

String16::String16(const String8& o) : mString(fromUtf8(o.string(), o.length())) {}

String16::String16(const char16_t* o) : mString(o ? allocOrEmpty(o, strlen16(o)) : emptyString()) {}

String16::String16(const char16_t* o, size_t numUnits)
    : mString(o ? allocOrEmpty(o, numUnits) : emptyString()) {}

String16::~String16() {
    bufferOf(mString)->release();
}

size_t String16::size() const {
    // Derived from the byte count, so zero units inside the text are counted: three units occupy 8
    // bytes, and 8 / 2 - 1 is 3.
    return bufferOf(mString)->size() / sizeof(char16_t) - 1;
}

status_t String16::assign(const char16_t* data, size_t numUnits) {
    // The copy is complete before the old buffer is released, so `data` may point into this
    // string; on failure the string keeps its text.
    const char16_t* fresh = allocString(data, numUnits);
    if (!fresh) return NO_MEMORY;
    const char16_t* old = mString;
    mString = fresh;
    bufferOf(old)->release();
    return NO_ERROR;
}

status_t String16::setTo(const String16& other) {
    // Acquired before the release below, so that setting a string to itself cannot free its
    // buffer.
    bufferOf(other.mString)->acquire();
    const char16_t* old = mString;
    mString = other.mString;
    bufferOf(old)->release();
    return NO_ERROR;
}

status_t String16::setTo(const char16_t* other) {
    if (!other) return assign(nullptr, 0);
    return assign(other, strlen16(other));
}

status_t String16::setTo(const char16_t* other, size_t numUnits) {
    if (!other) numUnits = 0;
    return assign(other, numUnits);
}

char16_t* String16::editResize(size_t newUnits) {
    if (newUnits > kMaxUnits - 1) return nullptr;
    SharedBuffer* current = const_cast<SharedBuffer*>(bufferOf(mString));
    SharedBuffer* edited;
    const size_t bytes = (newUnits + 1) * sizeof(char16_t);
    // Only a buffer that no other string refers to may change in place; otherwise the units are
    // copied and the other holders keep their text. On a null return this string is unchanged.
    if (current != emptyBuffer() && current->onlyOwner()) {
        edited = current->editResize(bytes);
        if (!edited) return nullptr;
    } else {
        edited = SharedBuffer::alloc(bytes);
        if (!edited) return nullptr;
        memcpy(edited->data(), mString, std::min(size(), newUnits) * sizeof(char16_t));
        current->release();
    }
    char16_t* chars = static_cast<char16_t*>(edited->data());
    chars[newUnits] = 0;
    mString = chars;
    return chars;
}

status_t String16::append(const String16& other) {
    const String16 keep(other);  // `other` may be this string
    return append(keep.mString, keep.size());
}

status_t String16::append(const char16_t* other, size_t numUnits) {
    if (!other || numUnits == 0) return NO_ERROR;
    const size_t oldUnits = size();
    if (numUnits > kMaxUnits - 1 - oldUnits) return NO_MEMORY;
    // editResize can move or free the buffer and leave `other` dangling before the memcpy, so such
    // units are copied out first.
    if (other >= mString && other <= mString + oldUnits) {  // points into this string
        const String16 copy(other, numUnits);
        return append(copy.mString, copy.size());
    }
    char16_t* chars = editResize(oldUnits + numUnits);
    if (!chars) return NO_MEMORY;
    memcpy(chars + oldUnits, other, numUnits * sizeof(char16_t));
    return NO_ERROR;
}

String16& String16::operator=(const String16& other) {
    (void)setTo(other);
    return *this;
}

String16& String16::operator=(String16&& other) noexcept {
    // Without this test a self-move would end with the empty string and lose the text.
    if (this != &other) {
        const char16_t* old = mString;
        mString = other.mString;
        other.mString = emptyString();
        bufferOf(old)->release();
    }
    return *this;
}

String16& String16::operator=(const char* utf8) {
    String16 converted(utf8);
    *this = std::move(converted);
    return *this;
}

String16& String16::operator+=(const String16& other) {
    (void)append(other);
    return *this;
}

int String16::compare(const String16& other) const {
    const size_t a = size();
    const size_t b = other.size();
    const size_t n = std::min(a, b);
    // Units compare as plain numbers, so the surrogate pair D83D DE00 sorts before the single unit
    // FF01. After an equal prefix the shorter string comes first.
    for (size_t i = 0; i < n; ++i) {
        if (mString[i] != other.mString[i]) return mString[i] < other.mString[i] ? -1 : 1;
    }
    return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace android
