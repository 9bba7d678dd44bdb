// The content forms of Volume (fourteen strings) and VolumeMbr (four strings and an int32),
// checked against byte layouts built independently of the code under test.
#include <volume/Volume.h>
#include <volume/VolumeMbr.h>

#include <gtest/gtest.h>

#include <binder/Parcel.h>
#include <utils/String8.h>

#include <string>
#include <vector>

#include "VolumeTexts.h"
#include "WireBytes.h"

namespace {

using android::Parcel;
using android::sp;
using android::String8;
using volume::Volume;
using volume::VolumeMbr;
using volume::test::bytesOf;
using volume::test::load;
using volume::test::makeVolume;
using volume::test::textsOf;
using volume::test::WireBytes;

// Writes into a fresh Parcel, so the returned bytes are exactly one form with nothing before or
// after it.
std::vector<uint8_t> contentOf(Volume& volume) {
    Parcel parcel;
    volume.writeToContent(&parcel);
    return bytesOf(parcel);
}

std::vector<uint8_t> contentOf(VolumeMbr& mbr) {
    Parcel parcel;
    mbr.writeToContent(&parcel);
    return bytesOf(parcel);
}

// Texts for makeVolume(). In the content form the first seven take positions 0 to 6 and "p" takes
// position 8, as the sub-record's path; position 7 between them keeps its default.
const std::vector<std::string> kEight = {"n", "u", "l", "f", "a", "d", "m", "p"};
// Fourteen distinct values, so that any two swapped positions show.
const std::vector<std::string> kFourteen = {"name", "uuid", "label", "ext4", "acc",
                                            "dev",  "mnt",  "t1",    "path", "t3",
                                            "t4",   "pre",  "over",  "cache"};

TEST(VolumeContent, DefaultVolumeFormIsUnknownTextsWithVfatFourth) {
    sp<Volume> volume = sp<Volume>::make();
    EXPECT_EQ(WireBytes()
                      .strings({"unknown", "unknown", "unknown", "vfat", "unknown", "unknown",
                                "unknown", "unknown", "unknown", "unknown", "unknown", "unknown",
                                "unknown", "unknown"})
                      .bytes(),
              contentOf(*volume));
}

// getUuid() has a side effect: it stores its result as the last string of the form. The prefix in
// position 11 is empty here, so the composed value is plain "u", and the same volume writes
// different bytes before and after the call.
TEST(VolumeContent, FormHoldsStoredFieldsAndTheCacheOnlyOnceComposed) {
    sp<Volume> volume = makeVolume(kEight);
    const std::vector<std::string> head = {"n",       "u", "l",       "f",       "a", "d", "m",
                                           "unknown", "p", "unknown", "unknown", "",  ""};
    std::vector<std::string> before = head;
    before.push_back("");
    EXPECT_EQ(WireBytes().strings(before).bytes(), contentOf(*volume));

    (void)volume->getUuid();
    std::vector<std::string> after = head;
    after.push_back("u");
    EXPECT_EQ(WireBytes().strings(after).bytes(), contentOf(*volume));
}

// Position 11 holds the prefix and position 1 the stored UUID, so "pre" and "uuid" compose to
// "pre-uuid". Restoring alone leaves "cache" in position 13; only the getter replaces it, and
// position 1 still writes "uuid" afterwards.
TEST(VolumeContent, WritesStoredFieldsNotTheComposedOnes) {
    Parcel parcel;
    load(parcel, WireBytes().strings(kFourteen));
    sp<Volume> volume = sp<Volume>::make();
    volume->createFromContent(&parcel);
    EXPECT_EQ(WireBytes().strings(kFourteen).bytes(), contentOf(*volume));

    // Composing replaces only the cache.
    EXPECT_STREQ("pre-uuid", volume->getUuid().c_str());
    std::vector<std::string> composed = kFourteen;
    composed[13] = "pre-uuid";
    EXPECT_EQ(WireBytes().strings(composed).bytes(), contentOf(*volume));
}

// The reported texts differ from the stored ones in two places: the UUID carries its prefix, and
// "over" from position 12 is reported instead of "label".
TEST(VolumeContent, RestoredVolumeReportsWhatTheWrittenOneReported) {
    Parcel source;
    load(source, WireBytes().strings(kFourteen));
    sp<Volume> writer = sp<Volume>::make();
    writer->createFromContent(&source);
    ASSERT_EQ((std::vector<std::string>{"name", "pre-uuid", "over", "ext4", "acc", "dev", "mnt",
                                        "path"}),
              textsOf(*writer));

    Parcel parcel;
    parcel.writeInt32(0x11111111);  // the form starts at the read position...
    writer->writeToContent(&parcel);
    parcel.writeInt32(0x22222222);
    // An int32 takes four bytes, so position 4 is just past the first marker.
    parcel.setDataPosition(4);
    // The reader starts with other texts, so a field that the restore skipped would show up as a
    // difference.
    sp<Volume> reader = makeVolume(kEight);
    reader->createFromContent(&parcel);
    EXPECT_EQ(0x22222222, parcel.readInt32());  // ...and the read ends right after it

    EXPECT_EQ(textsOf(*writer), textsOf(*reader));
    EXPECT_EQ(contentOf(*writer), contentOf(*reader));
}

// Positions 7 to 10 of the volume's form go into the existing sub-record, so a pointer obtained
// earlier sees the new texts. The number has no place in that form, which is why 42 must survive
// the restore.
TEST(VolumeContent, RestoreUpdatesTheSubRecordInPlaceAndKeepsItsNumber) {
    sp<Volume> volume = sp<Volume>::make();
    sp<VolumeMbr> mbr = volume->getMbr();
    Parcel mbrForm;
    load(mbrForm, WireBytes().strings({"a", "b", "c", "d"}).int32(42));
    mbr->createFromContent(&mbrForm);

    Parcel parcel;
    load(parcel, WireBytes().strings(kFourteen));
    volume->createFromContent(&parcel);

    EXPECT_EQ(mbr.get(), volume->getMbr().get());
    EXPECT_EQ(WireBytes().strings({"t1", "path", "t3", "t4"}).int32(42).bytes(), contentOf(*mbr));
    EXPECT_STREQ("path", volume->getMbrPath().c_str());
}

// Strings read past the end come back empty and overwrite the defaults, "vfat" included. With
// prefix and UUID both empty, the reported UUID is empty too, without a lone hyphen.
TEST(VolumeContent, EmptyParcelEmptiesEveryField) {
    Parcel empty;
    sp<Volume> volume = sp<Volume>::make();
    volume->createFromContent(&empty);
    EXPECT_EQ(WireBytes().strings(std::vector<std::string>(14)).bytes(), contentOf(*volume));
    EXPECT_EQ(std::vector<std::string>(8), textsOf(*volume));
}

// The path constructor sets only the second string; the others stay "unknown" and the number stays
// 0. The caller's String8 must come out unchanged.
TEST(VolumeMbrContent, FormIsFourStringsThenTheNumber) {
    String8 path("/dev/mmcblk0");
    sp<VolumeMbr> defaults = sp<VolumeMbr>::make();
    sp<VolumeMbr> withPath = sp<VolumeMbr>::make(path);
    EXPECT_EQ(WireBytes().strings({"unknown", "unknown", "unknown", "unknown"}).int32(0).bytes(),
              contentOf(*defaults));
    EXPECT_EQ(
            WireBytes().strings({"unknown", "/dev/mmcblk0", "unknown", "unknown"}).int32(0).bytes(),
            contentOf(*withPath));
    EXPECT_STREQ("/dev/mmcblk0", path.c_str());
}

// 0xfffffff9 is the bit pattern of -7, so the sign has to survive. The explicit length 3 keeps the
// text after the embedded NUL. A new record starts with "unknown", so an empty string in the
// result shows that a missing value overwrites the default.
TEST(VolumeMbrContent, RestoresEveryFieldAndMissingValuesAsEmptyAndZero) {
    struct Case {
        WireBytes form;
        WireBytes expected;
    };
    const Case cases[] = {
            {WireBytes().strings({"", "p", "x", "y"}).int32(0xfffffff9),
             WireBytes().strings({"", "p", "x", "y"}).int32(0xfffffff9)},
            {WireBytes().strings({std::string("a\0b", 3), "p", "", "y"}).int32(3),
             WireBytes().strings({std::string("a\0b", 3), "p", "", "y"}).int32(3)},
            {WireBytes().strings({"only", "two"}),
             WireBytes().strings({"only", "two", "", ""}).int32(0)},
            {WireBytes(), WireBytes().strings({"", "", "", ""}).int32(0)},
    };
    for (const Case& c : cases) {
        Parcel parcel;
        load(parcel, c.form);
        sp<VolumeMbr> mbr = sp<VolumeMbr>::make();
        mbr->createFromContent(&parcel);
        EXPECT_EQ(c.expected.bytes(), contentOf(*mbr));
    }
}

}  // namespace
