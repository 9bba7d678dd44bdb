#pragma once

#include <binder/Parcel.h>
#include <gtest/gtest.h>
#include <utils/Errors.h>

#include <cstdint>
#include <string>
#include <vector>

namespace volume::test {

// Expected parcel bytes, written out by hand so that they do not depend on the parcel code under
// test: a little-endian int32; a String8 as its byte length, the bytes, one NUL and zero padding
// to 4; a String16 (ASCII only) as its unit count, the units, a 16-bit NUL and padding to 4; an
// interface token as the strict-mode word, the work source, the "SYST" header and the descriptor
// as a String16.
class WireBytes {
public:
    WireBytes& int32(uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8) mBytes.push_back((value >> shift) & 0xff);
        return *this;
    }
    WireBytes& string8(const std::string& text) {
        int32(static_cast<uint32_t>(text.size()));
        mBytes.insert(mBytes.end(), text.begin(), text.end());
        mBytes.push_back(0);
        return pad();
    }
    WireBytes& string16(const std::string& ascii) {
        int32(static_cast<uint32_t>(ascii.size()));
        for (char c : ascii) {
            mBytes.push_back(static_cast<uint8_t>(c));
            mBytes.push_back(0);
        }
        mBytes.push_back(0);
        mBytes.push_back(0);
        return pad();
    }
    WireBytes& token(const std::string& descriptor) {
        return int32(0x80000000u).int32(0xffffffffu).int32(0x53595354u).string16(descriptor);
    }
    // Each text as a String8, in order.
    WireBytes& strings(const std::vector<std::string>& texts) {
        for (const std::string& text : texts) string8(text);
        return *this;
    }
    // A flattened local binder: the type BINDER ('s','b','*',0x85), zero flags, a zero 64-bit
    // handle and a zero 64-bit cookie, then the stability word.
    WireBytes& binder(uint32_t stability) {
        return int32(0x73622a85u).int32(0).int32(0).int32(0).int32(0).int32(0).int32(stability);
    }
    const std::vector<uint8_t>& bytes() const { return mBytes; }

private:
    WireBytes& pad() {
        while (mBytes.size() % 4 != 0) mBytes.push_back(0);
        return *this;
    }
    std::vector<uint8_t> mBytes;
};

// The data of `parcel`, as bytes.
inline std::vector<uint8_t> bytesOf(const android::Parcel& parcel) {
    return std::vector<uint8_t>(parcel.data(), parcel.data() + parcel.dataSize());
}

// Replaces the data of `parcel` with `wire`'s bytes; a parcel that refuses them is a test failure.
inline void load(android::Parcel& parcel, const WireBytes& wire) {
    ASSERT_EQ(android::NO_ERROR, parcel.setData(wire.bytes().data(), wire.bytes().size()));
}

}  // namespace volume::test
