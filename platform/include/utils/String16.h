#pragma once

#include <stddef.h>

#include <utils/Errors.h>

namespace android {

class String8;

// A UTF-16 string, always NUL-terminated. Copies share one atomically reference-counted buffer
// (O(1), and safe to make on several threads at once); threading otherwise as String8. Empty
// strings share one static buffer.
//
// Built from UTF-8, ill-formed input never reads beyond the given bytes: every maximal ill-formed
// subsequence (a stray continuation byte, a truncated sequence, an overlong form, an encoded
// surrogate, a value above U+10FFFF) becomes one U+FFFD. Characters above U+FFFF become
// surrogate pairs.
class String16 {
public:
    String16();
    String16(const String16& o);
    String16(String16&& o) noexcept;  // leaves `o` empty
    String16(const char* utf8);       // NOLINT(google-explicit-constructor); null gives ""
    String16(const char* utf8, size_t numBytes);
    explicit String16(const String8& o);
    String16(const char16_t* o);  // NOLINT(google-explicit-constructor); null gives ""
    String16(const char16_t* o, size_t numUnits);
    ~String16();

    const char16_t* string() const { return mString; }
    const char16_t* c_str() const { return mString; }
    // UTF-16 code units, without the terminating NUL.
    size_t size() const;
    size_t length() const { return size(); }
    bool isEmpty() const { return size() == 0; }
    bool empty() const { return isEmpty(); }

    status_t setTo(const String16& other);
    status_t setTo(const char16_t* other);
    status_t setTo(const char16_t* other, size_t numUnits);
    status_t append(const String16& other);
    status_t append(const char16_t* other, size_t numUnits);

    String16& operator=(const String16& other);
    String16& operator=(String16&& other) noexcept;
    String16& operator=(const char* utf8);
    String16& operator+=(const String16& other);

    // Unit-wise comparison: <0, 0, >0.
    int compare(const String16& other) const;

    bool operator==(const String16& o) const { return compare(o) == 0; }
    bool operator!=(const String16& o) const { return compare(o) != 0; }
    bool operator<(const String16& o) const { return compare(o) < 0; }
    bool operator<=(const String16& o) const { return compare(o) <= 0; }
    bool operator>(const String16& o) const { return compare(o) > 0; }
    bool operator>=(const String16& o) const { return compare(o) >= 0; }

private:
    status_t assign(const char16_t* data, size_t numUnits);
    char16_t* editResize(size_t newUnits);

    const char16_t* mString;  // the data of a shared buffer (or of the static empty one)
};

}  // namespace android
