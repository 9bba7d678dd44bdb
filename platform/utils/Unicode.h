#pragma once

#include <stddef.h>

#include <string>

namespace android {
namespace unicode {

// UTF-8 to UTF-16. Reads exactly `length` bytes (NULs included). Each maximal ill-formed
// subsequence becomes one U+FFFD; characters above U+FFFF become surrogate pairs.
std::u16string utf8ToUtf16(const char* utf8, size_t length);

// UTF-16 to UTF-8. Reads exactly `length` units. An unpaired surrogate becomes U+FFFD.
std::string utf16ToUtf8(const char16_t* utf16, size_t length);

}  // namespace unicode
}  // namespace android
