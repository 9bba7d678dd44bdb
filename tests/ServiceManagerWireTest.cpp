// The service manager's reading of a request as the driver delivers it: the data and the array of
// the objects' offsets. The driver aligns that array to the kernel's pointer size, so a 32-bit
// kernel hands it over at 4-byte alignment although each entry is a 64-bit binder_size_t; a
// binder is read only where the array lists it, whichever alignment the array has. A String16 is
// read only when it is whole: its length, the units and their NUL within the data.

#include "Wire.h"

#include <string.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using servicemanager::WireReader;
using servicemanager::WireWriter;

struct Case {
    const char* name;
    size_t offsetsAlignment;  // where the offset array starts, modulo 8
    bool listed;              // whether the array names the binder's position
};

class ServiceManagerWireTest : public testing::TestWithParam<Case> {};

TEST_P(ServiceManagerWireTest, ReadsABinderOnlyWhereTheOffsetArrayListsIt) {
    const Case& c = GetParam();
    const uint32_t handle = 7;
    WireWriter writer;
    writer.writeInt32(42);
    writer.writeHandle(&handle, 12);
    ASSERT_EQ(1u, writer.offsets().size());
    std::vector<binder_size_t> offsets = writer.offsets();
    if (!c.listed) offsets[0] += 4;  // names the word after the object's start

    // The array at the given alignment, as the driver's buffer holds it.
    alignas(8) uint8_t storage[64] = {};
    uint8_t* array = storage + c.offsetsAlignment;
    memcpy(array, offsets.data(), offsets.size() * sizeof(binder_size_t));

    WireReader reader(writer.data().data(), writer.data().size(), array, offsets.size());
    int32_t word = 0;
    ASSERT_TRUE(reader.readInt32(&word));
    EXPECT_EQ(42, word);
    flat_binder_object object = {};
    int32_t stability = 0;
    EXPECT_EQ(c.listed, reader.readBinder(&object, &stability));
    if (c.listed) {
        EXPECT_EQ(static_cast<uint32_t>(BINDER_TYPE_HANDLE), object.hdr.type);
        EXPECT_EQ(handle, object.handle);
        EXPECT_EQ(12, stability);
    }
}

INSTANTIATE_TEST_SUITE_P(Alignments, ServiceManagerWireTest,
                         testing::Values(Case{"ListedAt8ByteAlignment", 0, true},
                                         Case{"ListedAt4ByteAlignment", 4, true},
                                         Case{"NotListedAt8ByteAlignment", 0, false},
                                         Case{"NotListedAt4ByteAlignment", 4, false}),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// A String16 as a peer may send it: the length word, `units`, then `tail` (the NUL and padding of
// a well-formed one, or not), and nothing after: the data ends where the peer's does.
struct StringCase {
    const char* name;
    int32_t length;
    std::vector<char16_t> units;
    std::vector<uint8_t> tail;
    bool read;  // whether readString16 accepts it
};

void PrintTo(const StringCase& c, std::ostream* os) {
    *os << c.name;
}

class ServiceManagerWireStringTest : public testing::TestWithParam<StringCase> {};

TEST_P(ServiceManagerWireStringTest, ReadsAString16OnlyWhenItIsWhole) {
    const StringCase& c = GetParam();
    std::vector<uint8_t> bytes(sizeof c.length);
    memcpy(bytes.data(), &c.length, sizeof c.length);
    const uint8_t* units = reinterpret_cast<const uint8_t*>(c.units.data());
    bytes.insert(bytes.end(), units, units + c.units.size() * sizeof(char16_t));
    bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
    // Exactly the data's size, so that a read beyond it is seen by the address sanitizer too.
    const std::unique_ptr<uint8_t[]> data(new uint8_t[bytes.size()]);
    memcpy(data.get(), bytes.data(), bytes.size());

    WireReader reader(data.get(), bytes.size(), nullptr, 0);
    std::u16string value;
    ASSERT_EQ(c.read, reader.readString16(&value));
    if (!c.read) return;
    EXPECT_EQ(std::u16string(c.units.begin(), c.units.end()), value);
    // The data ends with the string: a word after it is refused, not read from beyond the end.
    int32_t word = 0;
    EXPECT_FALSE(reader.readInt32(&word));
}

INSTANTIATE_TEST_SUITE_P(
        Encodings, ServiceManagerWireStringTest,
        testing::Values(
                // "abc" and its NUL fill 8 bytes: no padding.
                StringCase{"Terminated", 3, {u'a', u'b', u'c'}, {0, 0}, true},
                StringCase{"Empty", 0, {}, {0, 0, 0, 0}, true},
                // "ab" and its NUL end the data two bytes short of their padding.
                StringCase{"PaddingPastTheEnd", 2, {u'a', u'b'}, {0, 0}, true},
                // A unit where the NUL belongs.
                StringCase{"WithoutItsNul", 3, {u'a', u'b', u'c'}, {'d', 0}, false},
                StringCase{"WithoutItsNulAtTheEnd", 1, {u'a'}, {}, false},
                StringCase{"LongerThanTheData", 8, {u'a', u'b'}, {0, 0}, false},
                StringCase{"NegativeLength", -1, {}, {0, 0, 0, 0}, false}),
        [](const testing::TestParamInfo<StringCase>& info) { return info.param.name; });

}  // namespace
