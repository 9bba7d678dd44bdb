/*
 * Checks Parcel through its public calls: a value is written, its bytes are compared with a fixed
 * layout, the position is rewound, and the value is read back. Many checks are tables of cases
 * whose lambdas do the writing, reading or spoiling, while one loop per table makes a fresh Parcel
 * for each case. The rest cover refused input, the size cap, a failure that sticks to the parcel,
 * and the list of objects that gives binders and descriptors their meaning beside the raw bytes.
 * Lifetime is observed from outside, through a flag set by a destructor or by asking the kernel
 * whether a descriptor number is still open.
 */
#include <binder/Parcel.h>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <binder/Binder.h>
#include <gtest/gtest.h>

#include "WireBytes.h"

namespace android {
namespace {

using Bytes = std::vector<uint8_t>;
using volume::test::bytesOf;

// Replaces the parcel's contents, after which the callers read from position 0. ASSERT_EQ returns
// only from this helper, so a failure here is recorded but the calling test carries on.
void setBytes(Parcel* parcel, const Bytes& bytes) {
    ASSERT_EQ(NO_ERROR, parcel->setData(bytes.data(), bytes.size()));
}

// Asks the kernel for the descriptor's flags and treats only EBADF as closed. The answer concerns
// the number, not the original file: if something else opened a descriptor after the close, the
// number could be in use again, so call this right after the close being checked.
bool isOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// Owns both ends of a pipe for a test.
struct Pipe {
    // The member initializers run before this body, so both entries hold -1 until pipe2 fills
    // them, and after a failed pipe2 the destructor finds nothing to close.
    Pipe() { EXPECT_EQ(0, pipe2(fds, O_CLOEXEC)); }
    ~Pipe() {
        for (int fd : fds) {
            // A test that has let something else close one end sets that entry to -1, so that the
            // number is not closed a second time here.
            if (fd >= 0) close(fd);
        }
    }
    int readEnd() const { return fds[0]; }
    int writeEnd() const { return fds[1]; }
    int fds[2] = {-1, -1};
};

// A local object that records when it goes.
class LifetimeBinder : public BBinder {
public:
    // The flag is only borrowed and is written from the destructor, so it must outlive the last
    // reference to this object. The tests declare it before the Parcel that holds the object.
    explicit LifetimeBinder(bool* destroyed) : mDestroyed(destroyed) {}
    ~LifetimeBinder() override { *mDestroyed = true; }

private:
    bool* mDestroyed;
};

// ---- byte forms ----

struct GoldenCase {
    // One value with its exact bytes. Numbers are laid out lowest byte first, and entries shorter
    // than a multiple of 4 are filled up with zeros: a String8 of 3 characters takes 4 + 4 bytes,
    // one of 4 characters takes 4 + 8 because its NUL needs a new word.
    const char* name;
    std::function<void(Parcel*)> write;
    Bytes expected;
    // Reads the value back from position 0; the parcel must then be fully consumed.
    std::function<void(const Parcel&)> readBack;
};

// Kept at namespace scope so that the captureless lambdas in the table can use it. Its size counts
// 16-bit units, not bytes.
const std::u16string kU16Ab = u"ab";

const GoldenCase kGoldenCases[] = {
        {"int32 1",
         [](Parcel* p) { p->writeInt32(1); },
         {0x01, 0, 0, 0},
         [](const Parcel& p) { EXPECT_EQ(1, p.readInt32()); }},
        {"int32 -2",
         [](Parcel* p) { p->writeInt32(-2); },
         {0xfe, 0xff, 0xff, 0xff},
         [](const Parcel& p) { EXPECT_EQ(-2, p.readInt32()); }},
        {"uint32",
         [](Parcel* p) { p->writeUint32(0x80000001u); },
         {0x01, 0, 0, 0x80},
         [](const Parcel& p) { EXPECT_EQ(0x80000001u, p.readUint32()); }},
        {"int64 aligned to 4 after an int32",
         [](Parcel* p) {
             // Puts the next write at offset 4, which is not a multiple of 8. The int64 must
             // follow at once, giving 12 bytes in all; padding it to 8 would give 16 and break the
             // layout.
             p->writeInt32(7);
             p->writeInt64(0x0102030405060708);
         },
         {0x07, 0, 0, 0, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01},
         [](const Parcel& p) {
             EXPECT_EQ(7, p.readInt32());
             EXPECT_EQ(0x0102030405060708, p.readInt64());
         }},
        {"uint64",
         [](Parcel* p) { p->writeUint64(0xfedcba9876543210u); },
         {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe},
         [](const Parcel& p) { EXPECT_EQ(0xfedcba9876543210u, p.readUint64()); }},
        {"bool true and false",
         [](Parcel* p) {
             p->writeBool(true);
             p->writeBool(false);
         },
         {0x01, 0, 0, 0, 0, 0, 0, 0},
         [](const Parcel& p) {
             EXPECT_TRUE(p.readBool());
             EXPECT_FALSE(p.readBool());
         }},
        {"String8 ab",
         [](Parcel* p) { p->writeString8(String8("ab")); },
         {0x02, 0, 0, 0, 'a', 'b', 0, 0},
         [](const Parcel& p) { EXPECT_STREQ("ab", p.readString8().c_str()); }},
        {"String8 abc fills the padding with its NUL",
         [](Parcel* p) { p->writeString8(String8("abc")); },
         {0x03, 0, 0, 0, 'a', 'b', 'c', 0},
         [](const Parcel& p) { EXPECT_STREQ("abc", p.readString8().c_str()); }},
        {"String8 abcd needs a whole padding word",
         [](Parcel* p) { p->writeString8(String8("abcd")); },
         {0x04, 0, 0, 0, 'a', 'b', 'c', 'd', 0, 0, 0, 0},
         [](const Parcel& p) { EXPECT_STREQ("abcd", p.readString8().c_str()); }},
        {"String8 empty",
         [](Parcel* p) { p->writeString8(String8()); },
         {0, 0, 0, 0, 0, 0, 0, 0},
         [](const Parcel& p) {
             // Starts with other text, so a read that returned NO_ERROR without touching its
             // argument would be caught. The binder and String16 cases below use the same trick.
             String8 s("not read");
             EXPECT_EQ(NO_ERROR, p.readString8(&s));
             EXPECT_EQ(0u, s.length());
         }},
        {"String16 ab",
         [](Parcel* p) { p->writeString16(String16("ab")); },
         {0x02, 0, 0, 0, 'a', 0, 'b', 0, 0, 0, 0, 0},
         [](const Parcel& p) { EXPECT_EQ(String16("ab"), p.readString16()); }},
        {"String16 a",
         [](Parcel* p) { p->writeString16(String16("a")); },
         {0x01, 0, 0, 0, 'a', 0, 0, 0},
         [](const Parcel& p) { EXPECT_EQ(String16("a"), p.readString16()); }},
        {"String16 beyond Latin-1",
         [](Parcel* p) { p->writeString16(u"\u00e9\u20ac", 2); },
         {0x02, 0, 0, 0, 0xe9, 0x00, 0xac, 0x20, 0, 0, 0, 0},
         [](const Parcel& p) { EXPECT_EQ(String16(u"\u00e9\u20ac"), p.readString16()); }},
        {"String16 empty",
         [](Parcel* p) { p->writeString16(String16()); },
         {0, 0, 0, 0, 0, 0, 0, 0},
         [](const Parcel& p) {
             String16 s("not read");
             EXPECT_EQ(NO_ERROR, p.readString16(&s));
             EXPECT_EQ(0u, s.size());
         }},
        {"String16 null",
         [](Parcel* p) { p->writeString16(nullptr, 0); },
         {0xff, 0xff, 0xff, 0xff},
         [](const Parcel& p) {
             // A null string is stored as length -1 alone, with no units and no terminator, which
             // sets it apart from an empty string of 8 bytes. The 99 shows that the length is set
             // to 0 along with the null result.
             size_t len = 99;
             EXPECT_EQ(nullptr, p.readString16Inplace(&len));
             EXPECT_EQ(0u, len);
         }},
        {"String16 from units",
         [](Parcel* p) { p->writeString16(kU16Ab.data(), kU16Ab.size()); },
         {0x02, 0, 0, 0, 'a', 0, 'b', 0, 0, 0, 0, 0},
         [](const Parcel& p) {
             // Reads the units where they lie in the parcel, without a copy, so the pointer is
             // used only while the parcel is alive and unchanged. The length excludes the
             // terminating 0 unit.
             size_t len = 0;
             const char16_t* units = p.readString16Inplace(&len);
             ASSERT_NE(nullptr, units);
             EXPECT_EQ(kU16Ab, std::u16string(units, len));
         }},
        {"C string",
         [](Parcel* p) { p->writeCString("ab"); },
         {'a', 'b', 0, 0},
         [](const Parcel& p) { EXPECT_STREQ("ab", p.readCString()); }},
        {"raw bytes padded",
         [](Parcel* p) { p->write("xyz", 3); },
         {'x', 'y', 'z', 0},
         [](const Parcel& p) {
             char out[3] = {};
             // Asks for 3 bytes, yet the position must move by 4: the loop's final position check
             // fails if the padding byte is left behind.
             EXPECT_EQ(NO_ERROR, p.read(out, 3));
             EXPECT_EQ(0, memcmp(out, "xyz", 3));
         }},
        {"interface token",
         [](Parcel* p) { p->writeInterfaceToken(String16("ab")); },
         {0x00, 0x00, 0x00, 0x80, 0xff, 0xff, 0xff, 0xff, 0x54, 0x53, 0x59, 0x53,
          0x02, 0,    0,    0,    'a',  0,    'b',  0,    0,    0,    0,    0},
         [](const Parcel& p) { EXPECT_TRUE(p.enforceInterface(String16("ab"))); }},
        {"no exception",
         [](Parcel* p) { p->writeNoException(); },
         {0, 0, 0, 0},
         [](const Parcel& p) { EXPECT_EQ(0, p.readExceptionCode()); }},
        {"null binder",
         [](Parcel* p) { p->writeStrongBinder(nullptr); },
         {0x85, 0x2a, 0x62, 0x73, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
          0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         [](const Parcel& p) {
             // Starts non-null so that the check for null proves the read stored a null. Reading a
             // null binder succeeds; it is a value, not an error.
             sp<IBinder> binder = sp<BBinder>::make();
             EXPECT_EQ(NO_ERROR, p.readStrongBinder(&binder));
             EXPECT_EQ(nullptr, binder);
         }},
        {"local binder carries no pointer",
         [](Parcel* p) { p->writeStrongBinder(sp<BBinder>::make()); },
         {0x85, 0x2a, 0x62, 0x73, 0, 0, 0, 0, 0, 0, 0,    0, 0, 0,
          0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0x0c, 0, 0, 0},
         [](const Parcel& p) { EXPECT_NE(nullptr, p.readStrongBinder()); }},
};

TEST(Parcel, WritesEveryValueInItsByteFormAndReadsItBack) {
    for (const GoldenCase& c : kGoldenCases) {
        SCOPED_TRACE(c.name);
        Parcel parcel;
        c.write(&parcel);
        // The bytes are compared before reading back, since a writer and a reader that share the
        // same mistake would still agree with each other.
        EXPECT_EQ(c.expected, bytesOf(parcel));
        EXPECT_EQ(c.expected.size(), parcel.dataPosition());
        parcel.setDataPosition(0);
        c.readBack(parcel);
        // Catches a read that returns the right value but stops short of the padding, which would
        // shift whatever value came next.
        EXPECT_EQ(parcel.dataSize(), parcel.dataPosition());
    }
}

TEST(Parcel, ObjectOffsetsNameEveryBinderAndOnlyThem) {
    Parcel parcel;
    parcel.writeInt32(1);
    parcel.writeStrongBinder(sp<BBinder>::make());
    parcel.writeString8(String8("abc"));
    // A null binder takes a full entry and is listed as an object too, so the count below is 2.
    parcel.writeStrongBinder(nullptr);
    ASSERT_EQ(2u, parcel.ipcObjectsCount());
    EXPECT_EQ(4u, parcel.ipcObjects()[0]);
    // The int32 takes 4 bytes, the first binder 28, and "abc" takes 4 for its length plus 4 for
    // its characters and NUL, so the second entry starts at 40.
    EXPECT_EQ(4u + 28u + 8u, parcel.ipcObjects()[1]);
    EXPECT_EQ(Parcel::ObjectKind::kBinder, parcel.ipcObjectAt(1).kind);
    EXPECT_EQ(nullptr, parcel.ipcObjectAt(1).binder);
}

TEST(Parcel, WritingInTheMiddleOverwritesInPlace) {
    Parcel parcel;
    parcel.writeInt32(1);
    parcel.writeInt32(2);
    parcel.writeInt32(3);
    parcel.setDataPosition(4);
    // Overwrites bytes 4 to 7 and moves the position to 8. The size stays 12, so a write before
    // the end must not cut off what follows it.
    parcel.writeInt32(9);
    EXPECT_EQ((Bytes{1, 0, 0, 0, 9, 0, 0, 0, 3, 0, 0, 0}), bytesOf(parcel));
    EXPECT_EQ(8u, parcel.dataPosition());
}

TEST(Parcel, WritingPastTheEndZeroFillsTheGap) {
    Parcel parcel;
    parcel.setData(Bytes{0xff, 0xff, 0xff, 0xff}.data(), 4);
    // Cuts the size to 2 while the storage may still hold two 0xff bytes beyond it. The write at 8
    // takes those bytes back into the data, and they must come out as zeros, not as their old
    // values.
    ASSERT_EQ(NO_ERROR, parcel.setDataSize(2));
    parcel.setDataPosition(8);
    parcel.writeInt32(5);
    EXPECT_EQ((Bytes{0xff, 0xff, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0}), bytesOf(parcel));
}

TEST(Parcel, SetDataAcceptsBytesOfTheParcelItself) {
    Parcel parcel;
    parcel.writeInt32(1);
    parcel.writeInt32(2);
    // The source pointer lies inside the parcel's own storage, so the parcel must not drop or
    // overwrite that storage before it has taken the bytes. Here the second int32 has to move to
    // the front.
    ASSERT_EQ(NO_ERROR, parcel.setData(parcel.data() + 4, 4));
    EXPECT_EQ((Bytes{2, 0, 0, 0}), bytesOf(parcel));
    // The same rule for the receiving call, this time with the source being the entire current
    // contents.
    ASSERT_EQ(NO_ERROR, parcel.ipcSetDataWithObjects(parcel.data(), parcel.dataSize(), {}));
    EXPECT_EQ((Bytes{2, 0, 0, 0}), bytesOf(parcel));
}

// ---- short and malformed input ----

struct ShortReadCase {
    // A read that runs out of bytes. A lambda may read twice, once by return value and once
    // through a pointer, because a failed read leaves the position at 4 and the second attempt
    // meets the same bytes.
    const char* name;
    Bytes bytes;  // what the parcel holds; reading starts at position 4 (after a valid int32)
    std::function<status_t(const Parcel&)> read;  // returns the status; checks the default value
};

const ShortReadCase kShortReadCases[] = {
        {"int32 from 3 bytes",
         {1, 0, 0, 0, 0xff, 0xff, 0xff},
         [](const Parcel& p) {
             EXPECT_EQ(0, p.readInt32());
             int32_t v = 5;
             return p.readInt32(&v);
         }},
        {"uint32 from nothing",
         {1, 0, 0, 0},
         [](const Parcel& p) {
             EXPECT_EQ(0u, p.readUint32());
             uint32_t v = 5;
             return p.readUint32(&v);
         }},
        {"int64 from 4 bytes",
         {1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff},
         [](const Parcel& p) {
             EXPECT_EQ(0, p.readInt64());
             int64_t v = 5;
             return p.readInt64(&v);
         }},
        {"uint64 from 7 bytes",
         {1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
         [](const Parcel& p) {
             EXPECT_EQ(0u, p.readUint64());
             uint64_t v = 5;
             return p.readUint64(&v);
         }},
        {"bool from 2 bytes",
         {1, 0, 0, 0, 1, 0},
         [](const Parcel& p) {
             EXPECT_FALSE(p.readBool());
             bool v = true;
             // Starts true and must become false: a failed read overwrites the caller's variable
             // with the default instead of leaving the old value.
             const status_t status = p.readBool(&v);
             EXPECT_FALSE(v);
             return status;
         }},
        {"String8 length alone",
         {1, 0, 0, 0, 2, 0, 0, 0},
         [](const Parcel& p) {
             EXPECT_EQ(0u, p.readString8().length());
             String8 s("x");
             const status_t status = p.readString8(&s);
             EXPECT_EQ(0u, s.length());
             return status;
         }},
        {"String8 missing its padding",
         {1, 0, 0, 0, 4, 0, 0, 0, 'a', 'b', 'c', 'd', 0},
         [](const Parcel& p) {
             String8 s("x");
             // The four characters and their NUL are all present, 5 bytes, but the entry is padded
             // to 8. A string whose padding is cut off counts as too short.
             const status_t status = p.readString8(&s);
             EXPECT_EQ(0u, s.length());
             return status;
         }},
        {"String16 cut in its units",
         {1, 0, 0, 0, 2, 0, 0, 0, 'a', 0},
         [](const Parcel& p) {
             EXPECT_EQ(0u, p.readString16().size());
             String16 s("x");
             const status_t status = p.readString16(&s);
             EXPECT_EQ(0u, s.size());
             return status;
         }},
        {"binder from 24 of its 28 bytes",
         {1, 0, 0, 0, 0x85, 0x2a, 0x62, 0x73, 0, 0, 0, 0, 0, 0,
          0, 0, 0, 0, 0,    0,    0,    0,    0, 0, 0, 0, 0, 0},
         [](const Parcel& p) {
             // A flat binder takes 28 bytes: two 4-byte words, two 8-byte fields and a final
             // 4-byte word. Here 24 remain after the leading int32.
             EXPECT_EQ(nullptr, p.readStrongBinder());
             sp<IBinder> b = sp<BBinder>::make();
             const status_t status = p.readStrongBinder(&b);
             EXPECT_EQ(nullptr, b);
             return status;
         }},
        {"raw bytes",
         {1, 0, 0, 0, 1, 2, 3, 4},
         [](const Parcel& p) {
             uint8_t out[8];
             // Only 4 bytes remain, so asking for 5 yields null and does not move the position,
             // and the read of 8 that follows fails in the same way.
             EXPECT_EQ(nullptr, p.readInplace(5));
             return p.read(out, sizeof(out));
         }},
};

TEST(Parcel, ShortReadsGiveDefaultsAndLeaveThePosition) {
    for (const ShortReadCase& c : kShortReadCases) {
        SCOPED_TRACE(c.name);
        Parcel parcel;
        setBytes(&parcel, c.bytes);
        // Consumes the valid int32 in front, so that a failed read which wrongly reset the
        // position to 0 would show up as a difference from 4.
        ASSERT_EQ(1, parcel.readInt32());
        EXPECT_EQ(NOT_ENOUGH_DATA, c.read(parcel));
        EXPECT_EQ(4u, parcel.dataPosition());
    }
}

TEST(Parcel, ReadsFromAPositionPastTheEndFail) {
    Parcel parcel;
    parcel.writeInt32(1);
    // Setting a position past the end is accepted; it is the reads that fail. The bytes available
    // must be given as 0, since 4 - 100 in unsigned arithmetic would be a huge number.
    parcel.setDataPosition(100);
    EXPECT_EQ(0u, parcel.dataAvail());
    EXPECT_EQ(0, parcel.readInt32());
    EXPECT_EQ(nullptr, parcel.readCString());
    EXPECT_EQ(nullptr, parcel.readStrongBinder());
    EXPECT_EQ(100u, parcel.dataPosition());
}

TEST(Parcel, CStringWithoutNulIsNotRead) {
    Parcel parcel;
    setBytes(&parcel, {'a', 'b', 'c', 'd'});
    // The four bytes hold no NUL, so the search must stop at the end of the data, return null and
    // leave the position where it was.
    EXPECT_EQ(nullptr, parcel.readCString());
    EXPECT_EQ(0u, parcel.dataPosition());
}

struct MalformedStringCase {
    const char* name;
    Bytes bytes;
    status_t expected;
};

// BAD_VALUE marks a length that is negative or a string with the wrong byte where its NUL belongs;
// NOT_ENOUGH_DATA marks a length that needs more bytes than remain. Length 4 with four characters
// needs 4 + 1, padded to 8, but only 4 follow. Length 0x7fffffff plus its NUL no longer fits a
// signed 32-bit integer, so the sum has to be formed in a wider type or checked first.
const MalformedStringCase kMalformedString8Cases[] = {
        {"NUL missing", {2, 0, 0, 0, 'a', 'b', 'c', 0}, BAD_VALUE},
        {"length past the end", {16, 0, 0, 0, 'a', 'b', 0, 0}, NOT_ENOUGH_DATA},
        {"length -1", {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}, BAD_VALUE},
        {"negative length", {0xfe, 0xff, 0xff, 0xff, 0, 0, 0, 0}, BAD_VALUE},
        {"most negative length", {0, 0, 0, 0x80, 0, 0, 0, 0}, BAD_VALUE},
        {"huge length", {0xff, 0xff, 0xff, 0x7f, 'a', 0, 0, 0}, NOT_ENOUGH_DATA},
        {"length one short of its NUL", {4, 0, 0, 0, 'a', 'b', 'c', 'd'}, NOT_ENOUGH_DATA},
};

TEST(Parcel, MalformedString8IsRejectedAndReadsAsEmpty) {
    for (const MalformedStringCase& c : kMalformedString8Cases) {
        SCOPED_TRACE(c.name);
        Parcel parcel;
        setBytes(&parcel, c.bytes);
        String8 s("previous");
        EXPECT_EQ(c.expected, parcel.readString8(&s));
        EXPECT_EQ(0u, s.length());
        EXPECT_EQ(0u, parcel.dataPosition());
        // Repeats the read through the form that has no status. It must start from the same
        // position and give an empty string, not part of the malformed one.
        EXPECT_EQ(0u, parcel.readString8().length());
        EXPECT_EQ(0u, parcel.dataPosition());
    }
}

// Lengths count 16-bit units: length 1 needs (1 + 1) * 2 = 4 bytes, and the second unit there is
// 'b' instead of 0. Length 0x40000000 doubles to 0x80000000, which a signed 32-bit size would see
// as negative, so it must be refused as too long for the data.
const MalformedStringCase kMalformedString16Cases[] = {
        {"NUL missing", {1, 0, 0, 0, 'a', 0, 'b', 0}, BAD_VALUE},
        {"length past the end", {5, 0, 0, 0, 'a', 0, 0, 0}, NOT_ENOUGH_DATA},
        {"negative length", {0xfe, 0xff, 0xff, 0xff, 0, 0, 0, 0}, BAD_VALUE},
        {"most negative length", {0, 0, 0, 0x80, 0, 0, 0, 0}, BAD_VALUE},
        {"huge length", {0xff, 0xff, 0xff, 0x7f, 0, 0, 0, 0}, NOT_ENOUGH_DATA},
        {"length that overflows when doubled",
         {0x00, 0x00, 0x00, 0x40, 0, 0, 0, 0},
         NOT_ENOUGH_DATA},
};

TEST(Parcel, MalformedString16IsRejectedAndReadsAsEmpty) {
    for (const MalformedStringCase& c : kMalformedString16Cases) {
        SCOPED_TRACE(c.name);
        Parcel parcel;
        setBytes(&parcel, c.bytes);
        String16 s("previous");
        EXPECT_EQ(c.expected, parcel.readString16(&s));
        EXPECT_EQ(0u, s.size());
        EXPECT_EQ(0u, parcel.dataPosition());
        size_t len = 99;
        // The in-place form checks the same things before it hands out a pointer, and it sets the
        // length to 0 on failure, so a caller that looks only at the length reads nothing.
        EXPECT_EQ(nullptr, parcel.readString16Inplace(&len));
        EXPECT_EQ(0u, len);
        EXPECT_EQ(0u, parcel.dataPosition());
    }
}

TEST(Parcel, NullString16ReadsAsEmptyAndIsConsumed) {
    Parcel parcel;
    parcel.writeString16(nullptr, 0);
    parcel.writeInt32(7);
    parcel.setDataPosition(0);
    String16 s("previous");
    // Unlike a malformed string, a null one is a complete value. The read reports UNEXPECTED_NULL
    // because a String16 cannot express null, yet it steps over the length word, so the 7 written
    // after it can still be read.
    EXPECT_EQ(UNEXPECTED_NULL, parcel.readString16(&s));
    EXPECT_EQ(0u, s.size());
    EXPECT_EQ(7, parcel.readInt32());
}

// ---- size cap ----

TEST(Parcel, RefusesToGrowBeyondTheCap) {
    Parcel parcel;
    // Fills the parcel to 4 bytes below the cap in one step, so the next int32 lands exactly on
    // it. Reaching the cap is allowed; going beyond it is not.
    ASSERT_NE(nullptr, parcel.writeInplace(Parcel::kMaxDataSize - 4));
    EXPECT_EQ(NO_ERROR, parcel.writeInt32(1));
    const size_t full = parcel.dataSize();
    EXPECT_EQ(Parcel::kMaxDataSize, full);

    EXPECT_EQ(NO_MEMORY, parcel.writeInt32(2));
    EXPECT_EQ(NO_MEMORY, parcel.writeString8(String8("x")));
    // A refused binder must leave no trace in the object list either, which the count of 0 below
    // confirms; an entry without its bytes would point past the end of the data.
    EXPECT_EQ(NO_MEMORY, parcel.writeStrongBinder(nullptr));
    EXPECT_EQ(nullptr, parcel.writeInplace(1));
    EXPECT_EQ(full, parcel.dataSize());
    EXPECT_EQ(full, parcel.dataPosition());
    EXPECT_EQ(0u, parcel.ipcObjectsCount());
}

TEST(Parcel, RefusesHugeSizesAndPositionsWithoutAllocating) {
    Parcel parcel;
    EXPECT_EQ(NO_MEMORY, parcel.setDataSize(Parcel::kMaxDataSize + 1));
    EXPECT_EQ(NO_MEMORY, parcel.setDataCapacity(SIZE_MAX));
    // Rounding these sizes up to a multiple of 4 wraps around: SIZE_MAX - 2 plus 3 is 0. A check
    // made after the rounding would see a tiny size and hand out a pointer to no room at all.
    EXPECT_EQ(nullptr, parcel.writeInplace(SIZE_MAX));
    EXPECT_EQ(nullptr, parcel.writeInplace(SIZE_MAX - 2));
    EXPECT_EQ(NO_MEMORY, parcel.write("x", Parcel::kMaxDataSize + 1));
    // The source holds far fewer units than claimed, so the size has to be refused before anything
    // is copied. In bytes, (SIZE_MAX / 2 + 1) * 2 wraps to 0, so the limit must be tested before
    // the multiplication.
    EXPECT_EQ(NO_MEMORY, parcel.writeString16(u"x", SIZE_MAX / 2));
    parcel.setDataPosition(SIZE_MAX - 2);  // a write here must not wrap around
    // SIZE_MAX - 2 plus 4 wraps to 1, so an end computed without care would seem to lie within the
    // cap. The size stays 0, showing that no bytes were added.
    EXPECT_EQ(NO_MEMORY, parcel.writeInt32(1));
    EXPECT_EQ(0u, parcel.dataSize());
}

TEST(Parcel, OversizedStringIsNotWrittenAtAll) {
    const std::string big(Parcel::kMaxDataSize, 'x');
    Parcel parcel;
    parcel.writeInt32(1);
    // The characters alone equal the cap, and the length word and NUL come on top. The whole
    // string must be measured before its length is written; otherwise a length with no characters
    // would remain at offset 4.
    EXPECT_EQ(NO_MEMORY, parcel.writeString8(String8(big.c_str(), big.size())));
    EXPECT_EQ(4u, parcel.dataSize());
    EXPECT_EQ(4u, parcel.dataPosition());
}

// ---- a failed write fails the parcel ----

struct FailedWriteCase {
    const char* name;
    status_t expected;
    std::function<status_t(Parcel*)> fail;  // a write that cannot be made
};

const FailedWriteCase kFailedWrites[] = {
        {"string beyond the cap", NO_MEMORY,
         [](Parcel* p) {
             const std::string big(Parcel::kMaxDataSize, 'x');
             return p->writeString8(String8(big.c_str(), big.size()));
         }},
        {"bytes beyond the cap", NO_MEMORY,
         [](Parcel* p) { return p->writeInplace(Parcel::kMaxDataSize) ? NO_ERROR : NO_MEMORY; }},
        {"null bytes", BAD_VALUE, [](Parcel* p) { return p->write(nullptr, 4); }},
        {"null C string", BAD_VALUE, [](Parcel* p) { return p->writeCString(nullptr); }},
        {"negative descriptor", BAD_VALUE, [](Parcel* p) { return p->writeFileDescriptor(-1); }},
};

// A reader must never find a later value where the failed one belonged: after the first failed
// write nothing more goes in, and the parcel reports the first failure.
TEST(Parcel, AFailedWriteFailsEveryLaterWrite) {
    for (const FailedWriteCase& c : kFailedWrites) {
        SCOPED_TRACE(c.name);
        Parcel parcel;
        ASSERT_EQ(NO_ERROR, parcel.writeInt32(7));
        EXPECT_EQ(NO_ERROR, parcel.errorCheck());
        // Makes the first failure. From here on the arguments are ordinary ones, so the errors
        // below come from the state the parcel remembers, not from the writes themselves.
        EXPECT_EQ(c.expected, c.fail(&parcel));
        EXPECT_EQ(c.expected, parcel.errorCheck());

        EXPECT_EQ(c.expected, parcel.writeInt32(1));
        EXPECT_EQ(c.expected, parcel.writeString8(String8("LABEL")));
        EXPECT_EQ(c.expected, parcel.writeString16(String16("x")));
        EXPECT_EQ(c.expected, parcel.writeStrongBinder(sp<BBinder>::make()));
        EXPECT_EQ(c.expected, parcel.writeInterfaceToken(String16("a.B")));
        // Must fail before anything is stored: a descriptor entry added now would appear in the
        // object count checked below.
        EXPECT_EQ(c.expected, parcel.writeDupFileDescriptor(0));
        EXPECT_EQ(nullptr, parcel.writeInplace(4));
        EXPECT_EQ(c.expected, parcel.errorCheck()) << "the first failure stays";
        EXPECT_EQ((Bytes{7, 0, 0, 0}), bytesOf(parcel));
        EXPECT_EQ(0u, parcel.ipcObjectsCount());
        // The comma expression rewinds first and then reads within the same check. The failure
        // blocks writing only; the 7 written before it can still be read.
        EXPECT_EQ(7, (parcel.setDataPosition(0), parcel.readInt32())) << "reads still work";
    }
}

TEST(Parcel, EmptyingOrReplacingTheDataClearsTheFailure) {
    // Ways to start a parcel over, each of which drops the remembered error. Note that ASSERT_EQ
    // leaves only the lambda, so the checks after the restart run in any case.
    const std::function<void(Parcel*)> restarts[] = {
            [](Parcel* p) { p->freeData(); },
            [](Parcel* p) { ASSERT_EQ(NO_ERROR, p->setData(nullptr, 0)); },
            [](Parcel* p) { ASSERT_EQ(NO_ERROR, p->ipcSetDataWithObjects(nullptr, 0, {})); },
    };
    for (const auto& restart : restarts) {
        Parcel parcel;
        ASSERT_EQ(BAD_VALUE, parcel.writeCString(nullptr));
        restart(&parcel);
        EXPECT_EQ(NO_ERROR, parcel.errorCheck());
        EXPECT_EQ(NO_ERROR, parcel.writeInt32(3));
        EXPECT_EQ((Bytes{3, 0, 0, 0}), bytesOf(parcel));
    }
}

// ---- storage: inline bytes, then the heap ----

// Values written across the end of the inline bytes keep their contents when the parcel moves
// them to the heap, and bytes the parcel did not write read as zero even where the storage held
// other bytes before.
TEST(Parcel, GrowingPastTheInlineBytesKeepsValuesAndZeroesGaps) {
    Parcel parcel;
    // kInlineCapacity / 4 int32 values would just fill the inline bytes; the 64 more push the data
    // 256 bytes past them, so the move to the heap happens in the middle of the loop.
    const size_t count = Parcel::kInlineCapacity / 4 + 64;
    // The values start at -5 and rise by one, so a value that was lost, repeated or moved to
    // another place shows up at its own index when read back.
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(NO_ERROR, parcel.writeInt32(int32_t(i) - 5));
    ASSERT_GT(parcel.dataCapacity(), Parcel::kInlineCapacity);
    parcel.setDataPosition(0);
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(int32_t(i) - 5, parcel.readInt32()) << i;

    // Lies 32 bytes past the largest size reached so far, so the gap covers both storage that held
    // old values and storage that was not yet written.
    const size_t beyond = parcel.dataSize() + 32;
    ASSERT_EQ(NO_ERROR, parcel.setDataSize(8));  // the old bytes stay in the storage
    // Growing from 8 to 16 takes old bytes back into the data, and they must be cleared here. The
    // write at `beyond` then has to clear the stretch from 16 up to its own start.
    ASSERT_EQ(NO_ERROR, parcel.setDataSize(16));
    parcel.setDataPosition(beyond);
    ASSERT_EQ(NO_ERROR, parcel.writeInt32(9));
    const Bytes bytes = bytesOf(parcel);
    ASSERT_EQ(beyond + 4, bytes.size());
    // Starts at 8 because the first two int32 values survived the cut and are not zero.
    for (size_t i = 8; i < beyond; ++i) ASSERT_EQ(0, bytes[i]) << "byte " << i;
    EXPECT_EQ((Bytes{9, 0, 0, 0}), Bytes(bytes.end() - 4, bytes.end()));
}

// ---- interface token ----

class DescribedBinder : public BBinder {
public:
    explicit DescribedBinder(const char* descriptor) : mDescriptor(descriptor) {}
    // Returns a reference, so the descriptor has to be a member that lives as long as the binder,
    // not a temporary.
    const String16& getInterfaceDescriptor() const override { return mDescriptor; }

private:
    const String16 mDescriptor;
};

// Builds a token from separate writes rather than with writeInterfaceToken, so the tests compare
// against an independent layout and can put a wrong value in each word. A null descriptor becomes
// the null string, length -1, which differs from an empty one.
Bytes tokenBytes(int32_t strictMode, int32_t workSource, int32_t header, const char* descriptor) {
    Parcel parcel;
    parcel.writeInt32(strictMode);
    parcel.writeInt32(workSource);
    parcel.writeInt32(header);
    if (descriptor != nullptr) {
        parcel.writeString16(String16(descriptor));
    } else {
        parcel.writeString16(nullptr, 0);
    }
    return bytesOf(parcel);
}

// Takes a copy, so the argument stays whole. The count must not exceed the size: the unsigned
// subtraction would wrap and ask for an enormous vector.
Bytes withoutLast(Bytes bytes, size_t count) {
    bytes.resize(bytes.size() - count);
    return bytes;
}

// Uses at(), so an offset outside the bytes throws instead of writing elsewhere.
Bytes withByteAt(Bytes bytes, size_t offset, uint8_t value) {
    bytes.at(offset) = value;
    return bytes;
}

// The value does not fit a positive int32_t; the cast keeps its bits, so the word is written as 00
// 00 00 80.
constexpr int32_t kStrict = static_cast<int32_t>(0x80000000u);
constexpr int32_t kSyst = 0x53595354;

struct TokenCase {
    const char* name;
    const char* binderDescriptor;
    Bytes bytes;
    bool expected;
};

// The three header words take bytes 0 to 11, the length 12 to 15, and the units start at 16.
// "volume.Test" has 11 units, so its 0 unit is at 16 + 2 * 11 = 38 and the token is 40 bytes long.
// Setting byte 15 to 0x80 makes the length negative. With an empty descriptor the token is 20
// bytes: dropping 8 leaves the header alone, and dropping 4 leaves a length of 0 without its
// terminator.
const TokenCase kTokenCases[] = {
        {"matching", "volume.Test", tokenBytes(kStrict, -1, kSyst, "volume.Test"), true},
        {"other strict mode and work source still match", "volume.Test",
         tokenBytes(0, 1234, kSyst, "volume.Test"), true},
        {"wrong header", "volume.Test", tokenBytes(kStrict, -1, 0x53595355, "volume.Test"), false},
        {"wrong descriptor", "volume.Test", tokenBytes(kStrict, -1, kSyst, "volume.Other"), false},
        {"descriptor prefix", "volume.Test", tokenBytes(kStrict, -1, kSyst, "volume.Tes"), false},
        {"no 0 unit after the descriptor", "volume.Test",
         withByteAt(tokenBytes(kStrict, -1, kSyst, "volume.Test"), 16 + 2 * 11, 'x'), false},
        {"negative length", "volume.Test",
         withByteAt(tokenBytes(kStrict, -1, kSyst, "volume.Test"), 15, 0x80), false},
        {"descriptor cut", "volume.Test",
         withoutLast(tokenBytes(kStrict, -1, kSyst, "volume.Test"), 4), false},
        {"header alone", "volume.Test", withoutLast(tokenBytes(kStrict, -1, kSyst, ""), 8), false},
        {"empty request", "volume.Test", {}, false},
        {"cut descriptor against an empty one", "",
         withoutLast(tokenBytes(kStrict, -1, kSyst, ""), 4), false},
        {"null descriptor against an empty one", "", tokenBytes(kStrict, -1, kSyst, nullptr),
         false},
        {"empty descriptor against an empty one", "", tokenBytes(kStrict, -1, kSyst, ""), true},
};

TEST(Parcel, CheckInterfaceIsTrueExactlyForAMatchingToken) {
    for (const TokenCase& c : kTokenCases) {
        SCOPED_TRACE(c.name);
        sp<DescribedBinder> binder = sp<DescribedBinder>::make(c.binderDescriptor);
        Parcel parcel;
        setBytes(&parcel, c.bytes);
        EXPECT_EQ(c.expected, parcel.checkInterface(binder.get()));
        // A match leaves the position after the whole token, ready for the arguments; a mismatch
        // leaves it at 0, as if nothing had been read.
        EXPECT_EQ(c.expected ? c.bytes.size() : 0u, parcel.dataPosition());
        // A match has moved the position, so it is rewound before enforceInterface reads the same
        // token and must come to the same verdict.
        parcel.setDataPosition(0);
        EXPECT_EQ(c.expected, parcel.enforceInterface(String16(c.binderDescriptor)));
    }
}

// The token's bytes, whatever the descriptor's length (padding zeroed), and wherever the parcel
// already holds bytes: at its end, or over bytes written before and rewound to.
TEST(Parcel, AnInterfaceTokenIsItsHeaderWordsAndTheDescriptor) {
    // The lengths cover both paddings: with its 0 unit, "" needs 2 bytes and "ab" 6, each padded
    // by 2, while "a" needs 4 and "abc" 8 and fit exactly.
    for (const char* descriptor : {"", "a", "ab", "abc", "volume.Test"}) {
        SCOPED_TRACE(descriptor);
        const Bytes token = tokenBytes(kStrict, -1, kSyst, descriptor);
        Parcel parcel;
        ASSERT_EQ(NO_ERROR, parcel.writeInterfaceToken(String16(descriptor)));
        EXPECT_EQ(token, bytesOf(parcel));
        EXPECT_EQ(token.size(), parcel.dataPosition());

        Parcel rewritten;
        // Fills 48 bytes with 0xff, so that padding the token fails to write would show as 0xff
        // instead of 0.
        for (int i = 0; i < 12; ++i) rewritten.writeInt32(-1);
        rewritten.setDataPosition(4);
        ASSERT_EQ(NO_ERROR, rewritten.writeInterfaceToken(String16(descriptor)));
        // The token goes over bytes 4 onwards. Even the longest, 40 bytes, ends at 44, so the size
        // stays 48 and the bytes around the token keep their 0xff.
        Bytes expected(std::max<size_t>(48, 4 + token.size()), 0xff);
        std::copy(token.begin(), token.end(), expected.begin() + 4);
        EXPECT_EQ(expected, bytesOf(rewritten));
    }
}

TEST(Parcel, CheckInterfaceLeavesTheArgumentsToRead) {
    Parcel parcel;
    parcel.writeInterfaceToken(String16("volume.Test"));
    parcel.writeInt32(42);
    parcel.setDataPosition(0);
    sp<DescribedBinder> binder = sp<DescribedBinder>::make("volume.Test");
    ASSERT_TRUE(parcel.checkInterface(binder.get()));
    EXPECT_EQ(42, parcel.readInt32());
    // A null binder has no descriptor to compare with, so the answer is false rather than a crash.
    EXPECT_FALSE(parcel.checkInterface(nullptr));
}

// ---- exception header ----

struct ExceptionCase {
    // Besides the code, each case records the next int32, which shows how far the position moved.
    const char* name;
    Bytes bytes;
    int32_t expected;
    int32_t next;  // what readInt32() gives afterwards
};

// A first word of 0xffffff80, which is -128, announces a reply header instead of an exception. Its
// size includes the size word: 12 means that word plus 8 more bytes, after which the 7 is read and
// the code is 0. A size of 40 with 8 bytes left, or of 2, which cannot even cover the size word,
// gives -2 with the position just after that word, so the 7 comes next.
const ExceptionCase kExceptionCases[] = {
        {"empty reply", {}, 0, 0},
        {"no exception", {0, 0, 0, 0, 7, 0, 0, 0}, 0, 7},
        {"an exception code", {0xff, 0xff, 0xff, 0xff, 7, 0, 0, 0}, -1, 7},
        {"reply header of 12 bytes is skipped",
         {0x80, 0xff, 0xff, 0xff, 12,   0,    0, 0, 0xaa, 0xaa,
          0xaa, 0xaa, 0xbb, 0xbb, 0xbb, 0xbb, 7, 0, 0,    0},
         0,
         7},
        {"reply header of its size alone", {0x80, 0xff, 0xff, 0xff, 4, 0, 0, 0, 7, 0, 0, 0}, 0, 7},
        {"reply header larger than the reply",
         {0x80, 0xff, 0xff, 0xff, 40, 0, 0, 0, 7, 0, 0, 0},
         -2,
         7},
        {"reply header smaller than its size",
         {0x80, 0xff, 0xff, 0xff, 2, 0, 0, 0, 7, 0, 0, 0},
         -2,
         7},
        {"reply header without a size", {0x80, 0xff, 0xff, 0xff}, -2, 0},
};

TEST(Parcel, ReadExceptionCodeConsumesTheReplyHeader) {
    for (const ExceptionCase& c : kExceptionCases) {
        SCOPED_TRACE(c.name);
        Parcel parcel;
        setBytes(&parcel, c.bytes);
        EXPECT_EQ(c.expected, parcel.readExceptionCode());
        EXPECT_EQ(c.next, parcel.readInt32());
    }
}

// ---- binders ----

TEST(Parcel, BinderComesBackAsTheSameObject) {
    sp<BBinder> first = sp<BBinder>::make();
    sp<BBinder> second = sp<BBinder>::make();
    Parcel parcel;
    parcel.writeStrongBinder(first);
    parcel.writeInt32(5);
    parcel.writeStrongBinder(nullptr);
    parcel.writeStrongBinder(second);
    parcel.setDataPosition(0);

    EXPECT_EQ(first.get(), parcel.readStrongBinder().get());
    EXPECT_EQ(5, parcel.readInt32());
    // Holds a real binder first, so the null check proves that the read replaced it. The position
    // must then stand at the second binder's entry.
    sp<IBinder> null = first;
    EXPECT_EQ(NO_ERROR, parcel.readStrongBinder(&null));
    EXPECT_EQ(nullptr, null);
    EXPECT_EQ(second.get(), parcel.readStrongBinder().get());
    EXPECT_EQ(parcel.dataSize(), parcel.dataPosition());
}

TEST(Parcel, HoldsItsBindersUntilItGoes) {
    bool destroyed = false;
    {
        Parcel parcel;
        // The temporary reference dies with this statement, so the parcel alone keeps the object
        // alive, and the flag tells when the parcel lets go.
        parcel.writeStrongBinder(sp<LifetimeBinder>::make(&destroyed));
        EXPECT_FALSE(destroyed);
        // Emptying the parcel must release the object at once, not when the parcel itself is
        // destroyed. The next block covers release by the destructor.
        parcel.freeData();
        EXPECT_TRUE(destroyed);
    }
    destroyed = false;
    {
        Parcel parcel;
        parcel.writeStrongBinder(sp<LifetimeBinder>::make(&destroyed));
    }
    EXPECT_TRUE(destroyed);
}

TEST(Parcel, BinderIsNeverReadFromPlainBytes) {
    sp<BBinder> real = sp<BBinder>::make();
    Parcel withBinder;
    withBinder.writeStrongBinder(real);

    // The same bytes as a binder entry, but written as plain values or copied in as data.
    Parcel plain;
    // Copies the bytes of a binder entry but adds nothing to the object list. The list, not the
    // type word in the bytes, decides whether a binder may be read here.
    plain.write(withBinder.data(), withBinder.dataSize());
    Parcel copied;
    copied.setData(withBinder.data(), withBinder.dataSize());
    // A flat object whose fields hold the object's address, as a forger would write it.
    Parcel forged;
    // Had the reader taken the address from the bytes, anyone able to fill a parcel could choose
    // the pointer it follows. The fields add up to 4 + 4 + 8 + 8 + 4 = 28 bytes, the size of a
    // real entry.
    const uint64_t address = reinterpret_cast<uintptr_t>(real.get());
    forged.writeUint32(BINDER_TYPE_BINDER);
    forged.writeUint32(0);
    forged.writeUint64(address);
    forged.writeUint64(address);
    forged.writeInt32(Parcel::kBinderStability);

    for (const Parcel* parcel : {&plain, &copied, &forged}) {
        parcel->setDataPosition(0);
        EXPECT_EQ(0u, parcel->ipcObjectsCount());
        sp<IBinder> out = real;
        // There are enough bytes, so the error is BAD_TYPE and not NOT_ENOUGH_DATA. The output is
        // cleared and the position stays, as for other failed reads.
        EXPECT_EQ(BAD_TYPE, parcel->readStrongBinder(&out));
        EXPECT_EQ(nullptr, out);
        EXPECT_EQ(0u, parcel->dataPosition());
    }
    // Beside a real entry: plain bytes after it, and a position inside it.
    Parcel mixed;
    mixed.writeStrongBinder(real);
    mixed.write(forged.data(), forged.dataSize());
    // Position 28 is where the forged copy starts, right after the real entry. Position 4 lies
    // inside the real entry, and only an entry's exact start may match.
    for (size_t position : {size_t{28}, size_t{4}}) {
        mixed.setDataPosition(position);
        EXPECT_EQ(nullptr, mixed.readStrongBinder());
        EXPECT_EQ(position, mixed.dataPosition());
    }
}

TEST(Parcel, OverwritingABinderDropsIt) {
    bool destroyed = false;
    Parcel parcel;
    parcel.writeInt32(1);
    parcel.writeStrongBinder(sp<LifetimeBinder>::make(&destroyed));
    parcel.setDataPosition(8);  // inside the flat object
    // The flat object covers bytes 4 to 31, so this int32 damages it. The parcel drops the whole
    // object and its reference; otherwise the list would name an entry whose bytes no longer
    // describe it.
    parcel.writeInt32(0);
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(0u, parcel.ipcObjectsCount());
    parcel.setDataPosition(4);
    EXPECT_EQ(nullptr, parcel.readStrongBinder());
}

TEST(Parcel, CuttingTheDataDropsObjectsThatNoLongerFit) {
    bool firstDestroyed = false;
    bool secondDestroyed = false;
    Parcel parcel;
    parcel.writeStrongBinder(sp<LifetimeBinder>::make(&firstDestroyed));
    parcel.writeStrongBinder(sp<LifetimeBinder>::make(&secondDestroyed));
    // The second object covers bytes 28 to 55, so a cut at 48 leaves it incomplete and it is
    // released, while the first still fits. The position was at 56 and is pulled back to the new
    // end.
    ASSERT_EQ(NO_ERROR, parcel.setDataSize(28 + 20));
    EXPECT_FALSE(firstDestroyed);
    EXPECT_TRUE(secondDestroyed);
    EXPECT_EQ(1u, parcel.ipcObjectsCount());
    EXPECT_EQ(48u, parcel.dataPosition());
}

TEST(Parcel, BinderAtAnUnalignedPositionIsRefused) {
    Parcel parcel;
    parcel.setDataPosition(2);
    // Entries must start at a multiple of 4. ipcSetDataWithObjects also refuses an object at an
    // offset that is not, so such an entry could not be received.
    EXPECT_EQ(BAD_VALUE, parcel.writeStrongBinder(sp<BBinder>::make()));
    EXPECT_EQ(0u, parcel.ipcObjectsCount());
}

TEST(Parcel, ObjectIndexPastTheEndEndsTheProcess) {
    Parcel parcel;
    parcel.writeStrongBinder(nullptr);
    // EXPECT_DEATH runs the statement in a child process and matches its error output, so this
    // process survives. With one object, index 1 is the first one past the end.
    EXPECT_DEATH((void)parcel.ipcObjectAt(1), "object 1 of 1");
}

// ---- file descriptors ----

TEST(Parcel, DupFileDescriptorIsOwnedAndClosedWithTheParcel) {
    Pipe pipe;
    int carried = -1;
    {
        Parcel parcel;
        ASSERT_EQ(NO_ERROR, parcel.writeDupFileDescriptor(pipe.writeEnd()));
        EXPECT_TRUE(parcel.hasFileDescriptors());
        parcel.setDataPosition(0);
        // Gives the number the parcel holds without handing over ownership, so it is valid only
        // while the parcel lives and must not be closed here.
        carried = parcel.readFileDescriptor();
        ASSERT_GE(carried, 0);
        EXPECT_NE(pipe.writeEnd(), carried);
        // Sends a byte through the duplicate and reads it from the original pipe: the number is a
        // new one, but it refers to the same pipe.
        ASSERT_EQ(1, ::write(carried, "z", 1));
        char c = 0;
        ASSERT_EQ(1, ::read(pipe.readEnd(), &c, 1));
        EXPECT_EQ('z', c);
    }
    EXPECT_FALSE(isOpen(carried));
    EXPECT_TRUE(isOpen(pipe.writeEnd()));
}

TEST(Parcel, FileDescriptorOwnershipFollowsTakeOwnership) {
    Pipe pipe;
    {
        Parcel parcel;
        // Without the second argument the parcel only borrows the number, so the descriptor is
        // still open after the scope ends.
        ASSERT_EQ(NO_ERROR, parcel.writeFileDescriptor(pipe.readEnd()));
        parcel.setDataPosition(0);
        EXPECT_EQ(pipe.readEnd(), parcel.readFileDescriptor());
    }
    EXPECT_TRUE(isOpen(pipe.readEnd()));
    {
        Parcel parcel;
        ASSERT_EQ(NO_ERROR, parcel.writeFileDescriptor(pipe.readEnd(), true));
    }
    EXPECT_FALSE(isOpen(pipe.readEnd()));
    // The parcel has already closed this end. Without the -1, the Pipe destructor would close the
    // number again, and by then it might belong to another file.
    pipe.fds[0] = -1;
}

TEST(Parcel, FileDescriptorEntryForm) {
    Pipe pipe;
    Parcel parcel;
    parcel.writeFileDescriptor(pipe.readEnd());
    // The expected bytes show the number in one byte with zeros above it, so this comparison needs
    // a descriptor below 256. The entry is 24 bytes, without the final 4-byte word that a binder
    // entry carries.
    const uint8_t fd = static_cast<uint8_t>(pipe.readEnd());
    EXPECT_EQ((Bytes{0x85, 0x2a, 0x64, 0x66, 0, 0, 0, 0, fd, 0, 0, 0,
                     0,    0,    0,    0,    0, 0, 0, 0, 0,  0, 0, 0}),
              bytesOf(parcel));
    ASSERT_EQ(1u, parcel.ipcObjectsCount());
    EXPECT_EQ(Parcel::ObjectKind::kFileDescriptor, parcel.ipcObjectAt(0).kind);
}

TEST(Parcel, FileDescriptorIsOnlyReadFromItsEntry) {
    Pipe pipe;
    Parcel parcel;
    // Writes the right number as a plain int32. Without an entry in the object list it must not
    // pass for a descriptor.
    parcel.writeInt32(pipe.readEnd());
    parcel.writeStrongBinder(sp<BBinder>::make());
    parcel.writeFileDescriptor(pipe.readEnd());
    parcel.setDataPosition(0);
    EXPECT_EQ(BAD_TYPE, parcel.readFileDescriptor());
    parcel.setDataPosition(4);
    EXPECT_EQ(BAD_TYPE, parcel.readFileDescriptor());
    parcel.setDataPosition(4 + 28);
    // A descriptor entry read as a binder gives null and leaves the position, so the next line can
    // read the same entry properly.
    EXPECT_EQ(nullptr, parcel.readStrongBinder());
    EXPECT_EQ(pipe.readEnd(), parcel.readFileDescriptor());
    EXPECT_EQ(BAD_TYPE, parcel.readFileDescriptor());
    EXPECT_EQ(BAD_VALUE, parcel.writeFileDescriptor(-1));
}

// ---- the transport's receive path ----

struct ReceivedObjects {
    // The two arguments of the receiving call: the bytes, and the list that says where objects lie
    // in them and what they are.
    Bytes bytes;
    std::vector<Parcel::Object> objects;
};

// Fills only the fields that matter for a binder; fdEntry does the same for a descriptor. Neither
// checks the offset, so cases can build entries that do not fit the bytes.
Parcel::Object binderEntry(binder_size_t offset, sp<IBinder> binder) {
    Parcel::Object object;
    object.offset = offset;
    object.kind = Parcel::ObjectKind::kBinder;
    object.binder = std::move(binder);
    return object;
}

Parcel::Object fdEntry(binder_size_t offset, int fd) {
    Parcel::Object object;
    object.offset = offset;
    object.kind = Parcel::ObjectKind::kFileDescriptor;
    object.fd = fd;
    return object;
}

// Bytes as a sender writes them: an int32, a proxy (HANDLE), an int32, a descriptor.
Bytes receivedBytes() {
    // The int32 takes bytes 0 to 3, the proxy 4 to 31, the next int32 32 to 35 and the descriptor
    // 36 to 59, 60 bytes in all. The offsets below must follow any change made here.
    Parcel parcel;
    parcel.writeInt32(3);
    parcel.writeUint32(BINDER_TYPE_HANDLE);
    parcel.writeUint32(0);
    parcel.writeUint64(17);  // the sender's id for the object
    parcel.writeUint64(0);
    parcel.writeInt32(Parcel::kBinderStability);
    parcel.writeInt32(4);
    parcel.writeUint32(BINDER_TYPE_FD);
    parcel.writeUint32(0);
    // The descriptor's number is left 0 in the bytes. The receiver must take the real one from its
    // object list, since a number from the sending process means nothing here.
    parcel.writeUint64(0);
    parcel.writeUint64(0);
    return bytesOf(parcel);
}

constexpr binder_size_t kReceivedBinderAt = 4;
constexpr binder_size_t kReceivedFdAt = 4 + 28 + 4;

TEST(Parcel, ReceivedObjectsAreReadFromTheirEntries) {
    Pipe pipe;
    // A duplicate, because the parcel takes over the number it is given; the pipe still closes its
    // own end.
    const int received = dup(pipe.writeEnd());
    sp<BBinder> proxy = sp<BBinder>::make();
    std::vector<Parcel::Object> objects;
    objects.push_back(binderEntry(kReceivedBinderAt, proxy));
    objects.push_back(fdEntry(kReceivedFdAt, received));
    const Bytes bytes = receivedBytes();
    {
        Parcel parcel;
        ASSERT_EQ(NO_ERROR, parcel.ipcSetDataWithObjects(bytes.data(), bytes.size(), objects));
        EXPECT_EQ(bytes, bytesOf(parcel));
        EXPECT_EQ(3, parcel.readInt32());
        EXPECT_EQ(proxy.get(), parcel.readStrongBinder().get());
        EXPECT_EQ(4, parcel.readInt32());
        // The bytes hold 0 as the number, so this match proves that the value comes from the list.
        EXPECT_EQ(received, parcel.readFileDescriptor());
    }
    EXPECT_FALSE(isOpen(received));  // the parcel took it over
}

struct BadObjectsCase {
    const char* name;
    // Changes bytes, objects or both, after the test has filled them with a list that would be
    // accepted.
    std::function<void(ReceivedObjects*)> spoil;
};

void putType(ReceivedObjects* r, size_t offset, uint32_t type) {
    // Uses memcpy because the offset may be unaligned, as in the case that moves an entry to 6.
    // The offset must leave 4 bytes before the end.
    memcpy(r->bytes.data() + offset, &type, sizeof(type));
}

// Adds 24 bytes with a matching type word and a matching entry at their start, offset 60 for the
// usual bytes, so that the descriptor number is the only thing wrong.
void appendFdObject(ReceivedObjects* r, int fd) {
    const size_t offset = r->bytes.size();
    r->bytes.resize(offset + 24);
    putType(r, offset, BINDER_TYPE_FD);
    r->objects.push_back(fdEntry(offset, fd));
}

// Each case spoils one thing of an otherwise sound list.
const BadObjectsCase kBadObjectsCases[] = {
        {"offsets descending", [](ReceivedObjects* r) { std::swap(r->objects[0], r->objects[1]); }},
        {"offset not 4-aligned",
         [](ReceivedObjects* r) {
             // Places the right type word at the new offset too, so that the alignment alone is
             // wrong and not the type.
             putType(r, 6, BINDER_TYPE_HANDLE);
             r->objects[0].offset = 6;
         }},
        {"object past the end",
         [](ReceivedObjects* r) {
             // Starts the 24-byte entry at 60 - 20 = 40. It is aligned and its type word is right,
             // but it would end at 64, 4 bytes past the data.
             putType(r, r->bytes.size() - 20, BINDER_TYPE_FD);
             r->objects[1].offset = r->bytes.size() - 20;
         }},
        {"offset far past the end", [](ReceivedObjects* r) { r->objects[1].offset = 1ull << 40; }},
        {"objects overlap",
         [](ReceivedObjects* r) {
             // Offset 24 is aligned and comes after the first entry's start, yet it falls inside
             // that entry, which runs to 31. Checking only that offsets rise would let it through.
             putType(r, kReceivedBinderAt + 20, BINDER_TYPE_FD);
             r->objects[1].offset = kReceivedBinderAt + 20;
         }},
        {"binder entry on plain bytes", [](ReceivedObjects* r) { r->objects[0].offset = 0; }},
        {"binder entry on a descriptor",
         [](ReceivedObjects* r) { putType(r, kReceivedBinderAt, BINDER_TYPE_FD); }},
        {"descriptor entry on a binder",
         [](ReceivedObjects* r) { putType(r, kReceivedFdAt, BINDER_TYPE_BINDER); }},
        {"negative descriptor", [](ReceivedObjects* r) { appendFdObject(r, -1); }},
        {"unknown kind",
         [](ReceivedObjects* r) { r->objects[0].kind = static_cast<Parcel::ObjectKind>(9); }},
        {"same descriptor twice", [](ReceivedObjects* r) { appendFdObject(r, r->objects[1].fd); }},
        {"data beyond the cap",
         [](ReceivedObjects* r) { r->bytes.resize(Parcel::kMaxDataSize + 4); }},
};

TEST(Parcel, UnsoundReceivedObjectsAreRefusedAndTheirDescriptorsClosed) {
    for (const BadObjectsCase& c : kBadObjectsCases) {
        SCOPED_TRACE(c.name);
        Pipe pipe;
        // A fresh duplicate for each case, because the call is expected to close it even when it
        // refuses the list.
        const int received = dup(pipe.writeEnd());
        ReceivedObjects r{receivedBytes(), {}};
        r.objects.push_back(binderEntry(kReceivedBinderAt, sp<BBinder>::make()));
        r.objects.push_back(fdEntry(kReceivedFdAt, received));
        c.spoil(&r);

        Parcel parcel;
        // Gives the parcel earlier contents, so the zero size below shows that a refusal empties
        // it rather than keeping the old data.
        parcel.writeInt32(1);
        // The list is moved in because the parcel becomes responsible for its descriptors whatever
        // the result; closing `received` here as well would be a second close. The bytes are only
        // passed by pointer and stay with the test.
        EXPECT_EQ(BAD_VALUE, parcel.ipcSetDataWithObjects(r.bytes.data(), r.bytes.size(),
                                                          std::move(r.objects)));
        EXPECT_EQ(0u, parcel.dataSize());
        EXPECT_EQ(0u, parcel.ipcObjectsCount());
        EXPECT_FALSE(isOpen(received));
    }
}

}  // namespace
}  // namespace android
