// The content forms of Volume (fourteen strings) and VolumeMbr (four strings and an int32),
// checked against byte layouts built here independently of the code under test.
#include <volume/Volume.h>
#include <volume/VolumeMbr.h>

#include <gtest/gtest.h>

#include <binder/Parcel.h>
#include <utils/String8.h>

#include <string>
#include <vector>

namespace {

using android::Parcel;
using android::sp;
using android::String8;
using volume::Volume;
using volume::VolumeMbr;

// Little-endian int32; a string as its byte length, the bytes, one NUL, zero padding to 4.
class Wire {
public:
    Wire& int32(uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8) mBytes.push_back((value >> shift) & 0xff);
        return *this;
    }
    Wire& string8(const std::string& text) {
        int32(static_cast<uint32_t>(text.size()));
        mBytes.insert(mBytes.end(), text.begin(), text.end());
        mBytes.push_back(0);
        while (mBytes.size() % 4 != 0) mBytes.push_back(0);
        return *this;
    }
    Wire& strings(const std::vector<std::string>& texts) {
        for (const std::string& text : texts) string8(text);
        return *this;
    }
    const std::vector<uint8_t>& bytes() const { return mBytes; }

private:
    std::vector<uint8_t> mBytes;
};

std::vector<uint8_t> bytesOf(const Parcel& parcel) {
    return std::vector<uint8_t>(parcel.data(), parcel.data() + parcel.dataSize());
}

void load(Parcel& parcel, const Wire& wire) {
    ASSERT_EQ(android::NO_ERROR, parcel.setData(wire.bytes().data(), wire.bytes().size()));
}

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

std::vector<std::string> texts(volume::VolumeItf& volume) {
    return {volume.getName().c_str(),       volume.getUuid().c_str(),
            volume.getLabel().c_str(),      volume.getFormat().c_str(),
            volume.getAccessPath().c_str(), volume.getDevicePath().c_str(),
            volume.getMountPath().c_str(),  volume.getMbrPath().c_str()};
}

sp<Volume> makeVolume(const std::vector<std::string>& eight) {
    std::vector<String8> s;
    for (const std::string& text : eight) s.emplace_back(text.c_str());
    return sp<Volume>::make(s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]);
}

const std::vector<std::string> kEight = {"n", "u", "l", "f", "a", "d", "m", "p"};
// Fourteen distinct values, so that any two swapped positions show.
const std::vector<std::string> kFourteen = {"name", "uuid", "label", "ext4", "acc",
                                            "dev",  "mnt",  "t1",    "path", "t3",
                                            "t4",   "pre",  "over",  "cache"};

TEST(VolumeContent, DefaultVolumeFormIsUnknownTextsWithVfatFourth) {
    sp<Volume> volume = sp<Volume>::make();
    EXPECT_EQ(Wire().strings({"unknown", "unknown", "unknown", "vfat", "unknown", "unknown",
                              "unknown", "unknown", "unknown", "unknown", "unknown", "unknown",
                              "unknown", "unknown"})
                      .bytes(),
              contentOf(*volume));
}

TEST(VolumeContent, FormHoldsStoredFieldsAndTheCacheOnlyOnceComposed) {
    sp<Volume> volume = makeVolume(kEight);
    const std::vector<std::string> head = {"n",       "u", "l",       "f",       "a", "d", "m",
                                           "unknown", "p", "unknown", "unknown", "",  ""};
    std::vector<std::string> before = head;
    before.push_back("");
    EXPECT_EQ(Wire().strings(before).bytes(), contentOf(*volume));

    (void)volume->getUuid();
    std::vector<std::string> after = head;
    after.push_back("u");
    EXPECT_EQ(Wire().strings(after).bytes(), contentOf(*volume));
}

TEST(VolumeContent, WritesStoredFieldsNotTheComposedOnes) {
    Parcel parcel;
    load(parcel, Wire().strings(kFourteen));
    sp<Volume> volume = sp<Volume>::make();
    volume->createFromContent(&parcel);
    EXPECT_EQ(Wire().strings(kFourteen).bytes(), contentOf(*volume));

    // Composing replaces only the cache.
    EXPECT_STREQ("pre-uuid", volume->getUuid().c_str());
    std::vector<std::string> composed = kFourteen;
    composed[13] = "pre-uuid";
    EXPECT_EQ(Wire().strings(composed).bytes(), contentOf(*volume));
}

TEST(VolumeContent, RestoredVolumeReportsWhatTheWrittenOneReported) {
    Parcel source;
    load(source, Wire().strings(kFourteen));
    sp<Volume> writer = sp<Volume>::make();
    writer->createFromContent(&source);
    ASSERT_EQ((std::vector<std::string>{"name", "pre-uuid", "over", "ext4", "acc", "dev", "mnt",
                                        "path"}),
              texts(*writer));

    Parcel parcel;
    parcel.writeInt32(0x11111111);  // the form starts at the read position...
    writer->writeToContent(&parcel);
    parcel.writeInt32(0x22222222);
    parcel.setDataPosition(4);
    sp<Volume> reader = makeVolume(kEight);
    reader->createFromContent(&parcel);
    EXPECT_EQ(0x22222222, parcel.readInt32());  // ...and the read ends right after it

    EXPECT_EQ(texts(*writer), texts(*reader));
    EXPECT_EQ(contentOf(*writer), contentOf(*reader));
}

TEST(VolumeContent, RestoreUpdatesTheSubRecordInPlaceAndKeepsItsNumber) {
    sp<Volume> volume = sp<Volume>::make();
    sp<VolumeMbr> mbr = volume->getMbr();
    Parcel mbrForm;
    load(mbrForm, Wire().strings({"a", "b", "c", "d"}).int32(42));
    mbr->createFromContent(&mbrForm);

    Parcel parcel;
    load(parcel, Wire().strings(kFourteen));
    volume->createFromContent(&parcel);

    EXPECT_EQ(mbr.get(), volume->getMbr().get());
    EXPECT_EQ(Wire().strings({"t1", "path", "t3", "t4"}).int32(42).bytes(), contentOf(*mbr));
    EXPECT_STREQ("path", volume->getMbrPath().c_str());
}

TEST(VolumeContent, EmptyParcelEmptiesEveryField) {
    Parcel empty;
    sp<Volume> volume = sp<Volume>::make();
    volume->createFromContent(&empty);
    EXPECT_EQ(Wire().strings(std::vector<std::string>(14)).bytes(), contentOf(*volume));
    EXPECT_EQ(std::vector<std::string>(8), texts(*volume));
}

TEST(VolumeMbrContent, FormIsFourStringsThenTheNumber) {
    String8 path("/dev/mmcblk0");
    sp<VolumeMbr> defaults = sp<VolumeMbr>::make();
    sp<VolumeMbr> withPath = sp<VolumeMbr>::make(path);
    EXPECT_EQ(Wire().strings({"unknown", "unknown", "unknown", "unknown"}).int32(0).bytes(),
              contentOf(*defaults));
    EXPECT_EQ(Wire().strings({"unknown", "/dev/mmcblk0", "unknown", "unknown"}).int32(0).bytes(),
              contentOf(*withPath));
    EXPECT_STREQ("/dev/mmcblk0", path.c_str());
}

TEST(VolumeMbrContent, RestoresEveryFieldAndMissingValuesAsEmptyAndZero) {
    struct Case {
        Wire form;
        Wire expected;
    };
    const Case cases[] = {
            {Wire().strings({"", "p", "x", "y"}).int32(0xfffffff9),
             Wire().strings({"", "p", "x", "y"}).int32(0xfffffff9)},
            {Wire().strings({"only", "two"}), Wire().strings({"only", "two", "", ""}).int32(0)},
            {Wire(), Wire().strings({"", "", "", ""}).int32(0)},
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
