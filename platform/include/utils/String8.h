#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <string.h>

#include <utils/Errors.h>

namespace android {

class String16;

// An 8-bit string (normally UTF-8), always NUL-terminated, that may also hold NUL bytes when built
// with an explicit length. Copies share one atomically reference-counted buffer: copying is O(1)
// and copies of one String8 may be made on several threads at once. A change (setTo, append, ...)
// gives the changed string a buffer of its own first (copy on write); one String8 object must not
// be changed on one thread while another thread uses that same object. Empty strings share one
// static buffer and never allocate.
//
// The mutators return NO_ERROR, or NO_MEMORY (and leave the string unchanged) when memory runs
// out; appendFormat also returns BAD_VALUE for a format that vsnprintf rejects.
class String8 {
public:
    String8();
    String8(const String8& o);
    String8(String8&& o) noexcept;  // leaves `o` empty
    String8(const char* o);         // NOLINT(google-explicit-constructor); null gives ""
    String8(const char* o, size_t numChars);
    explicit String8(const String16& o);  // UTF-16 to UTF-8; lone surrogates become U+FFFD
    explicit String8(const char16_t* o);
    String8(const char16_t* o, size_t numChars);
    ~String8();

    static String8 format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    static String8 formatV(const char* fmt, va_list args) __attribute__((format(printf, 1, 0)));

    const char* string() const { return mString; }
    const char* c_str() const { return mString; }
    // Bytes, without the terminating NUL.
    size_t length() const;
    size_t size() const { return length(); }
    size_t bytes() const { return length(); }
    bool isEmpty() const { return length() == 0; }
    bool empty() const { return isEmpty(); }

    void clear();

    status_t setTo(const String8& other);
    status_t setTo(const char* other);
    status_t setTo(const char* other, size_t numChars);

    status_t append(const String8& other);
    status_t append(const char* other);
    status_t append(const char* other, size_t numChars);
    status_t appendFormat(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    status_t appendFormatV(const char* fmt, va_list args) __attribute__((format(printf, 2, 0)));

    String8& operator=(const String8& other);
    String8& operator=(String8&& other) noexcept;
    String8& operator=(const char* other);
    String8& operator+=(const String8& other);
    String8& operator+=(const char* other);
    String8 operator+(const String8& other) const;
    String8 operator+(const char* other) const;

    // Byte-wise comparison (as strcmp, but covering embedded NULs): <0, 0, >0.
    int compare(const String8& other) const;

    bool operator==(const String8& o) const { return compare(o) == 0; }
    bool operator!=(const String8& o) const { return compare(o) != 0; }
    bool operator<(const String8& o) const { return compare(o) < 0; }
    bool operator<=(const String8& o) const { return compare(o) <= 0; }
    bool operator>(const String8& o) const { return compare(o) > 0; }
    bool operator>=(const String8& o) const { return compare(o) >= 0; }
    bool operator==(const char* o) const { return strcmp(mString, o ? o : "") == 0; }
    bool operator!=(const char* o) const { return strcmp(mString, o ? o : "") != 0; }
    bool operator<(const char* o) const { return strcmp(mString, o ? o : "") < 0; }
    bool operator<=(const char* o) const { return strcmp(mString, o ? o : "") <= 0; }
    bool operator>(const char* o) const { return strcmp(mString, o ? o : "") > 0; }
    bool operator>=(const char* o) const { return strcmp(mString, o ? o : "") >= 0; }

    operator const char*() const { return mString; }  // NOLINT(google-explicit-constructor)

private:
    // Replaces the contents with `length` bytes from `data` plus a NUL.
    status_t assign(const char* data, size_t length);
    // Makes the buffer this string's own with room for `newLength` bytes plus the NUL, keeping
    // the first min(old, new) bytes; returns the writable characters, or null (unchanged) on
    // failure.
    char* editResize(size_t newLength);

    const char* mString;  // the data of a shared buffer (or of the static empty one)
};

inline bool operator==(const char* a, const String8& b) {
    return b == a;
}
inline bool operator!=(const char* a, const String8& b) {
    return b != a;
}

}  // namespace android
