#include "Unicode.h"

#include <stdint.h>

namespace android {
namespace unicode {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
    char32_t codePoint;  // kReplacement for an ill-formed subsequence
    size_t consumed;     // at least 1
};

bool isContinuation(uint8_t byte) {
    return (byte & 0xC0) == 0x80;
}

// Decodes the sequence at s[0..length) (length >= 1) following the well-formed byte ranges of
// UTF-8: the second byte's range depends on the lead byte (excluding overlong forms, surrogates
// and values above U+10FFFF), later bytes are plain continuation bytes. On a bad byte, the valid
// prefix read so far is consumed as one U+FFFD.
Decoded decodeOne(const uint8_t* s, size_t length) {
    const uint8_t lead = s[0];
    if (lead < 0x80) return {lead, 1};
    size_t need;
    uint8_t secondLow = 0x80, secondHigh = 0xBF;
    char32_t value;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        value = lead & 0x0F;
        if (lead == 0xE0) secondLow = 0xA0;   // overlong
        if (lead == 0xED) secondHigh = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        value = lead & 0x07;
        if (lead == 0xF0) secondLow = 0x90;   // overlong
        if (lead == 0xF4) secondHigh = 0x8F;  // above U+10FFFF
    } else {
        return {kReplacement, 1};  // continuation byte, C0, C1 or F5..FF
    }
    for (size_t i = 1; i <= need; ++i) {
        if (i >= length) return {kReplacement, i};
        const uint8_t byte = s[i];
        const bool ok = (i == 1) ? (byte >= secondLow && byte <= secondHigh) : isContinuation(byte);
        if (!ok) return {kReplacement, i};
        value = (value << 6) | (byte & 0x3F);
    }
    return {value, need + 1};
}

void appendUtf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool isHighSurrogate(char16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool isLowSurrogate(char16_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

}  // namespace

std::u16string utf8ToUtf16(const char* utf8, size_t length) {
    std::u16string out;
    out.reserve(length);
    const uint8_t* s = reinterpret_cast<const uint8_t*>(utf8);
    size_t i = 0;
    while (i < length) {
        const Decoded d = decodeOne(s + i, length - i);
        appendUtf16(out, d.codePoint);
        i += d.consumed;
    }
    return out;
}

std::string utf16ToUtf8(const char16_t* utf16, size_t length) {
    std::string out;
    out.reserve(length);
    size_t i = 0;
    while (i < length) {
        const char16_t unit = utf16[i];
        if (isHighSurrogate(unit) && i + 1 < length && isLowSurrogate(utf16[i + 1])) {
            const char32_t cp =
                    0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(utf16[i + 1]) - 0xDC00);
            appendUtf8(out, cp);
            i += 2;
        } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
            appendUtf8(out, kReplacement);
            ++i;
        } else {
            appendUtf8(out, unit);
            ++i;
        }
    }
    return out;
}

}  // namespace unicode
}  // namespace android
