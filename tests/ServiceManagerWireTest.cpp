// The service manager's reading of a request as the driver delivers it: the data and the array of
// the objects' offsets. The driver aligns that array to the kernel's pointer size, so a 32-bit
// kernel hands it over at 4-byte alignment although each entry is a 64-bit binder_size_t; a
// binder is read only where the array lists it, whichever alignment the array has.

#include "Wire.h"

#include <string.h>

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

}  // namespace
