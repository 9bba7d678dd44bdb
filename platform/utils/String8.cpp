/*
 * Implements a reference-counted byte string whose copies share one buffer until one of them
 * changes. Constructors and setters either copy characters through allocString or take another
 * reference to an existing buffer, and the destructor gives that reference up. Growth goes through
 * append to editResize, which edits in place for a sole owner and otherwise moves to a new buffer.
 * When allocString fails, a constructor settles for the empty string, whereas assign reports the
 * failure.
 */
#include <utils/String8.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include <string>

#include <log/log.h>
#include <utils/String16.h>

#include "SharedBuffer.h"
#include "Unicode.h"

// Representation: mString points at the data of a SharedBuffer whose size is the length plus
// one (the NUL). All empty strings share one buffer that is never freed.

namespace android {
namespace {

SharedBuffer* emptyBuffer() {
    static SharedBuffer* const sEmpty = [] {
        SharedBuffer* buffer = SharedBuffer::alloc(1);
        LOG_ALWAYS_FATAL_IF(buffer == nullptr, "out of memory for the empty string");
        static_cast<char*>(buffer->data())[0] = '\0';
        return buffer;  // the reference held here keeps it forever
    }();
    return sEmpty;
}

// The empty buffer's count is not kept: it is never freed, and copies of the empty string then
// touch no cache line that every thread shares. Every reference a String8 takes or drops goes
// through takeRef and dropRef.
const char* emptyString() {
    return static_cast<const char*>(emptyBuffer()->data());
}

const SharedBuffer* bufferOf(const char* string) {
    return SharedBuffer::fromData(string);
}

void takeRef(const char* string) {
    const SharedBuffer* buffer = bufferOf(string);
    if (buffer != emptyBuffer()) buffer->acquire();
}

void dropRef(const char* string) {
    const SharedBuffer* buffer = bufferOf(string);
    if (buffer != emptyBuffer()) buffer->release();
}

// A new string of `length` bytes copied from `data`, or null when memory runs out.
const char* allocString(const char* data, size_t length) {
    if (length == 0) return emptyString();
    // Here length + 1 would wrap to 0, and the memcpy would run past the buffer.
    if (length == SIZE_MAX) return nullptr;
    SharedBuffer* buffer = SharedBuffer::alloc(length + 1);
    if (!buffer) return nullptr;
    char* chars = static_cast<char*>(buffer->data());
    memcpy(chars, data, length);
    chars[length] = '\0';
    return chars;
}

// For constructors, which have no status to return: null must not reach mString, since length()
// and dropRef go straight to its buffer.
const char* allocOrEmpty(const char* data, size_t length) {
    const char* s = allocString(data, length);
    return s ? s : emptyString();
}

const char* fromUtf16(const char16_t* data, size_t length) {
    // The byte count comes from the converted text, not from `length`: the single unit U+20AC
    // becomes three bytes.
    const std::string utf8 = unicode::utf16ToUtf8(data, length);
    return allocOrEmpty(utf8.data(), utf8.size());
}

size_t strlen16(const char16_t* s) {
    size_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

}  // namespace

String8::String8() : mString(emptyString()) {}

String8::String8(const String8& o) : mString(o.mString) {
    takeRef(mString);
}

String8::String8(String8&& o) noexcept : mString(o.mString) {
    o.mString = emptyString();
}

String8::String8(const char* o) : mString(o ? allocOrEmpty(o, strlen(o)) : emptyString()) {}

String8::String8(const char* o, size_t numChars)
    : mString(o ? allocOrEmpty(o, numChars) : emptyString()) {}

String8::String8(const String16& o) : mString(fromUtf16(o.string(), o.size())) {}

String8::String8(const char16_t* o) : mString(o ? fromUtf16(o, strlen16(o)) : emptyString()) {}

String8::String8(const char16_t* o, size_t numChars)
    : mString(o ? fromUtf16(o, numChars) : emptyString()) {}

String8::~String8() {
    dropRef(mString);
}

String8 String8::format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    String8 result = formatV(fmt, args);
    va_end(args);
    return result;
}

// The status is dropped, so a formatting error yields the empty string.
String8 String8::formatV(const char* fmt, va_list args) {
    String8 result;
    (void)result.appendFormatV(fmt, args);
    return result;
}

size_t String8::length() const {
    // The size includes the NUL, so "abc" has a 4-byte buffer and length 3. Nothing is scanned,
    // and embedded NULs count.
    return bufferOf(mString)->size() - 1;
}

void String8::clear() {
    const char* old = mString;
    mString = emptyString();
    dropRef(old);
}

status_t String8::assign(const char* data, size_t length) {
    // Copied before the old buffer is dropped, so `data` may point into this very string, and a
    // failure leaves the string unchanged.
    const char* fresh = allocString(data, length);
    if (!fresh) return NO_MEMORY;
    const char* old = mString;
    mString = fresh;
    dropRef(old);
    return NO_ERROR;
}

status_t String8::setTo(const String8& other) {
    // Taken before the old reference is dropped: when a sole owner is set to itself, dropping
    // first would free the buffer still in use.
    takeRef(other.mString);
    const char* old = mString;
    mString = other.mString;
    dropRef(old);
    return NO_ERROR;
}

status_t String8::setTo(const char* other) {
    if (!other) other = "";
    return assign(other, strlen(other));
}

status_t String8::setTo(const char* other, size_t numChars) {
    if (!other) numChars = 0;
    return assign(other, numChars);
}

// Gives this string a buffer of its own for newLength characters and returns it for writing, or
// returns null with mString untouched. Characters added by growth are not set: the caller fills
// them, as append does.
char* String8::editResize(size_t newLength) {
    if (newLength == SIZE_MAX) return nullptr;
    SharedBuffer* current = const_cast<SharedBuffer*>(bufferOf(mString));
    SharedBuffer* edited;
    // The empty buffer is excluded whatever its count says: that count is not kept, and writing
    // here would alter every empty string.
    if (current != emptyBuffer() && current->onlyOwner()) {
        edited = current->editResize(newLength + 1);
        if (!edited) return nullptr;
    } else {
        edited = SharedBuffer::alloc(newLength + 1);
        if (!edited) return nullptr;
        const size_t keep = std::min(length(), newLength);
        memcpy(edited->data(), mString, keep);
        dropRef(mString);
    }
    char* chars = static_cast<char*>(edited->data());
    chars[newLength] = '\0';
    mString = chars;
    return chars;
}

status_t String8::append(const String8& other) {
    // `other` may be this string: take its characters before changing anything.
    const String8 keep(other);
    return append(keep.mString, keep.length());
}

status_t String8::append(const char* other) {
    if (!other) return NO_ERROR;
    return append(other, strlen(other));
}

status_t String8::append(const char* other, size_t numChars) {
    if (!other || numChars == 0) return NO_ERROR;
    const size_t oldLength = length();
    // Leaves room for the NUL without wrapping: with oldLength 5, numChars may reach SIZE_MAX - 6,
    // which makes the buffer size exactly SIZE_MAX.
    if (numChars > SIZE_MAX - 1 - oldLength) return NO_MEMORY;
    // `other` may point into this string's buffer, which editResize may move or free.
    if (other >= mString && other <= mString + oldLength) {
        const String8 copy(other, numChars);
        return append(copy.mString, copy.length());
    }
    char* chars = editResize(oldLength + numChars);
    if (!chars) return NO_MEMORY;
    memcpy(chars + oldLength, other, numChars);
    return NO_ERROR;
}

status_t String8::appendFormat(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const status_t result = appendFormatV(fmt, args);
    va_end(args);
    return result;
}

status_t String8::appendFormatV(const char* fmt, va_list args) {
    va_list measure;
    // A vsnprintf pass uses up its va_list, so both passes work on copies of args.
    va_copy(measure, args);
    // Without a buffer this only counts: "%d" with 42 gives 2, NUL not included, hence the added +
    // 1 below.
    const int n = vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    if (n < 0) return BAD_VALUE;
    if (n == 0) return NO_ERROR;
    // Format into a separate buffer: an argument may be this string's own characters.
    const size_t added = static_cast<size_t>(n);
    SharedBuffer* formatted = SharedBuffer::alloc(added + 1);
    if (!formatted) return NO_MEMORY;
    char* text = static_cast<char*>(formatted->data());
    va_list print;
    va_copy(print, args);
    vsnprintf(text, added + 1, fmt, print);
    va_end(print);
    const status_t result = append(text, added);
    formatted->release();
    return result;
}

String8& String8::operator=(const String8& other) {
    (void)setTo(other);
    return *this;
}

String8& String8::operator=(String8&& other) noexcept {
    // A self-move must change nothing: the reset of `other` would otherwise empty this string.
    if (this != &other) {
        const char* old = mString;
        mString = other.mString;
        other.mString = emptyString();
        dropRef(old);
    }
    return *this;
}

String8& String8::operator=(const char* other) {
    (void)setTo(other);
    return *this;
}

String8& String8::operator+=(const String8& other) {
    (void)append(other);
    return *this;
}

String8& String8::operator+=(const char* other) {
    (void)append(other);
    return *this;
}

String8 String8::operator+(const String8& other) const {
    // This copy only shares the buffer; appending characters then finds it shared and moves result
    // to a new one, so *this keeps its text.
    String8 result(*this);
    result += other;
    return result;
}

String8 String8::operator+(const char* other) const {
    String8 result(*this);
    result += other;
    return result;
}

int String8::compare(const String8& other) const {
    const size_t a = length();
    const size_t b = other.length();
    // Bytes compare as unsigned and a NUL does not end the comparison. On a tie the shorter string
    // sorts first: "ab" and "abc" agree over 2 bytes, then 2 < 3 gives -1.
    const int c = memcmp(mString, other.mString, std::min(a, b));
    if (c != 0) return c;
    return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace android
