// The volume record, its UUID and label rules, and its parcel form (eight strings), checked
// against byte layouts built independently of the code under test.
#include <volume/Volume.h>

#include <gtest/gtest.h>

#include <binder/Parcel.h>
#include <utils/String8.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "StartLine.h"
#include "VolumeTexts.h"
#include "WireBytes.h"

namespace {

using android::Parcel;
using android::sp;
using android::String8;
using volume::Volume;
using volume::VolumeItf;
using volume::test::bytesOf;
using volume::test::load;
using volume::test::makeVolume;
using volume::test::StartLine;
using volume::test::textsOf;
using volume::test::wholeText;
using volume::test::WireBytes;

// A volume restored from a content form: the stored fields, in their content order (name,
// uuid, label, format, access, device, mount, mbr text1, mbr path, mbr text3, mbr text4, uuid
// prefix, label override, uuid cache).
sp<Volume> restoredVolume(const std::vector<std::string>& fourteen) {
    Parcel parcel;
    load(parcel, WireBytes().strings(fourteen));
    sp<Volume> volume = sp<Volume>::make();
    volume->createFromContent(&parcel);
    return volume;
}

const std::vector<std::string> kEight = {"name",   "uuid-1", "label",  "ext4",
                                         "access", "/dev/x", "/mnt/x", "/dev/mbr"};
// Eight texts of length 3, each with an embedded NUL, which must travel whole.
const std::vector<std::string> kEightWithNuls = {std::string("n\0n", 3), std::string("u\0u", 3),
                                                 std::string("l\0l", 3), std::string("f\0f", 3),
                                                 std::string("a\0a", 3), std::string("d\0d", 3),
                                                 std::string("m\0m", 3), std::string("p\0p", 3)};

TEST(Volume, DefaultVolumeReportsUnknownTextsVfatAndAJoinedUuid) {
    sp<Volume> volume = sp<Volume>::make();
    EXPECT_EQ((std::vector<std::string>{"unknown", "unknown-unknown", "unknown", "vfat", "unknown",
                                        "unknown", "unknown", "unknown"}),
              textsOf(*volume));
}

TEST(Volume, EightStringConstructorReportsItsArgumentsInOrderAndLeavesThemAlone) {
    for (const std::vector<std::string>& eight : {kEight, kEightWithNuls}) {
        SCOPED_TRACE(eight[0]);
        std::vector<String8> args;
        for (const std::string& text : eight) args.emplace_back(text.data(), text.size());
        sp<Volume> volume = sp<Volume>::make(args[0], args[1], args[2], args[3], args[4], args[5],
                                             args[6], args[7]);
        EXPECT_EQ(eight, textsOf(*volume));
        for (size_t i = 0; i < eight.size(); ++i) EXPECT_EQ(eight[i], wholeText(args[i]));
    }
}

TEST(Volume, GettersReturnReferencesToStringsTheVolumeHolds) {
    sp<Volume> volume = makeVolume(kEight);
    String8& first = volume->getUuid();
    String8& second = volume->getUuid();
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(&volume->getName(), &volume->getName());
    EXPECT_EQ(&volume->getMbrPath(), &volume->getMbrPath());
}

TEST(Volume, UuidJoinsPrefixAndUuidWithExactlyOneDash) {
    struct Case {
        std::string prefix, uuid, expected;
    };
    const Case cases[] = {
            {"", "1234", "1234"},
            {"", "", ""},
            {"P", "", "P-"},
            {"P", "1234", "P-1234"},
            {"a-", "-b", "a---b"},
            {"", "-x", "-x"},
            // Embedded NULs are part of the texts joined.
            {"", std::string("a\0b", 3), std::string("a\0b", 3)},
            {std::string("a\0b", 3), std::string("c\0d", 3), std::string("a\0b-c\0d", 7)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("prefix '" + c.prefix + "' uuid '" + c.uuid + "'");
        sp<Volume> volume = restoredVolume({"n", c.uuid, "l", "f", "a", "d", "m", "t1", "p", "t3",
                                            "t4", c.prefix, "", "stale cache"});
        EXPECT_STREQ(c.expected.c_str(), volume->getUuid().c_str());
        // Only the UUID is composed: every other text is reported as stored.
        EXPECT_EQ((std::vector<std::string>{"n", c.expected, "l", "f", "a", "d", "m", "p"}),
                  textsOf(*volume));
    }
}

TEST(Volume, LabelOverrideWinsOnlyWhenNotEmpty) {
    struct Case {
        std::string label, labelOverride, expected;
    };
    const Case cases[] = {
            {"label", "", "label"}, {"label", "over", "over"}, {"", "", ""}, {"", "over", "over"}};
    for (const Case& c : cases) {
        SCOPED_TRACE("label '" + c.label + "' override '" + c.labelOverride + "'");
        sp<Volume> volume = restoredVolume({"n", "u", c.label, "f", "a", "d", "m", "t1", "p", "t3",
                                            "t4", "", c.labelOverride, ""});
        EXPECT_EQ((std::vector<std::string>{"n", "u", c.expected, "f", "a", "d", "m", "p"}),
                  textsOf(*volume));
    }
}

TEST(Volume, UuidFollowsPartsRestoredAfterAnEarlierCall) {
    sp<Volume> volume = sp<Volume>::make();
    String8& uuid = volume->getUuid();
    ASSERT_STREQ("unknown-unknown", uuid.c_str());

    Parcel parcel;
    load(parcel, WireBytes().strings({"n", "new", "l", "f", "a", "d", "m", "t1", "p", "t3", "t4",
                                      "pre", "", "restored cache"}));
    volume->createFromContent(&parcel);
    EXPECT_STREQ("pre-new", volume->getUuid().c_str());
    EXPECT_EQ(&uuid, &volume->getUuid());
}

TEST(Volume, ResetMountPathChangesOnlyTheMountPath) {
    sp<Volume> volume = makeVolume(kEight);
    volume->resetMountPath();
    std::vector<std::string> expected = kEight;
    expected[6] = "unknown";
    EXPECT_EQ(expected, textsOf(*volume));
}

TEST(Volume, VolumesFromTheSameStringsAreDistinctWithDistinctSubRecords) {
    sp<Volume> first = makeVolume(kEight);
    sp<Volume> second = makeVolume(kEight);
    EXPECT_NE(first.get(), second.get());
    EXPECT_NE(first->getMbr().get(), second->getMbr().get());
    EXPECT_NE(&first->getMbrPath(), &second->getMbrPath());
}

// ---- parcel form ----

// A VolumeItf other than Volume, recording each getter call with the size its parcel had then,
// which shows that every string is written right after its own getter call.
class RecordingVolume : public VolumeItf {
public:
    RecordingVolume(const std::vector<std::string>& eight, const Parcel* parcel) : mParcel(parcel) {
        for (const std::string& text : eight) mTexts.emplace_back(text.c_str());
    }

    String8& getName() override { return record("name", 0); }
    String8& getUuid() override { return record("uuid", 1); }
    String8& getLabel() override { return record("label", 2); }
    String8& getFormat() override { return record("format", 3); }
    String8& getAccessPath() override { return record("access", 4); }
    String8& getDevicePath() override { return record("device", 5); }
    String8& getMountPath() override { return record("mount", 6); }
    String8& getMbrPath() override { return record("mbr", 7); }

    std::vector<std::string> calls;
    std::vector<size_t> sizesAtCall;

private:
    String8& record(const char* what, size_t index) {
        calls.push_back(what);
        sizesAtCall.push_back(mParcel->dataSize());
        return mTexts[index];
    }
    std::vector<String8> mTexts;
    const Parcel* mParcel;
};

TEST(VolumeParcelForm, IsEightStringsInGetterOrderWithNothingAround) {
    const std::vector<std::string> eight = {"n", "u", "label", "", "access path", "d", "m", "p!"};
    sp<Volume> volume = makeVolume(eight);
    Parcel parcel;
    volume::serializeVolume(parcel, volume);
    EXPECT_EQ(WireBytes().strings(eight).bytes(), bytesOf(parcel));
}

TEST(VolumeParcelForm, CarriesTheComposedUuidAndTheEffectiveLabel) {
    Parcel parcel;
    volume::serializeVolume(parcel, sp<Volume>::make());
    EXPECT_EQ(WireBytes()
                      .strings({"unknown", "unknown-unknown", "unknown", "vfat", "unknown",
                                "unknown", "unknown", "unknown"})
                      .bytes(),
              bytesOf(parcel));
}

TEST(VolumeParcelForm, CallsEachGetterOnceInOrderAndWritesRightAfterIt) {
    Parcel parcel;
    sp<RecordingVolume> volume = sp<RecordingVolume>::make(kEight, &parcel);
    volume::serializeVolume(parcel, volume);

    EXPECT_EQ((std::vector<std::string>{"name", "uuid", "label", "format", "access", "device",
                                        "mount", "mbr"}),
              volume->calls);
    std::vector<size_t> expectedSizes;
    WireBytes prefix;
    for (const std::string& text : kEight) {
        expectedSizes.push_back(prefix.bytes().size());
        prefix.string8(text);
    }
    EXPECT_EQ(expectedSizes, volume->sizesAtCall);
    EXPECT_EQ(prefix.bytes(), bytesOf(parcel));
}

TEST(VolumeParcelForm, ReceiverReportsExactlyWhatTheSenderReported) {
    Parcel sink;  // only for RecordingVolume's bookkeeping
    std::vector<sp<VolumeItf>> senders = {
            sp<Volume>::make(),
            makeVolume(kEight),
            makeVolume({"", "", "", "", "", "", "", ""}),
            restoredVolume(
                    {"n", "u", "l", "f", "a", "d", "m", "t1", "p", "t3", "t4", "pre", "over", ""}),
            sp<RecordingVolume>::make(kEight, &sink),
            makeVolume(kEightWithNuls),
    };
    for (const sp<VolumeItf>& sender : senders) {
        std::vector<std::string> sent = textsOf(*sender);
        SCOPED_TRACE("uuid " + sent[1]);
        Parcel parcel;
        parcel.writeInt32(0x11111111);  // the form sits inside a larger parcel
        volume::serializeVolume(parcel, sender);
        parcel.writeInt32(0x22222222);

        parcel.setDataPosition(4);
        sp<VolumeItf> received = volume::deserializeVolume(parcel);
        ASSERT_NE(nullptr, received.get());
        EXPECT_EQ(0x22222222, parcel.readInt32());  // read position left behind the eighth
        EXPECT_EQ(sent, textsOf(*received));
    }
}

TEST(VolumeParcelForm, ReceiverHoldsComposedTextsPlainlyWithoutPrefixOrOverride) {
    Parcel parcel;
    volume::serializeVolume(parcel, restoredVolume({"n", "u", "l", "f", "a", "d", "m", "t1", "p",
                                                    "t3", "t4", "pre", "over", ""}));
    parcel.setDataPosition(0);
    sp<VolumeItf> received = volume::deserializeVolume(parcel);

    Parcel content;
    static_cast<Volume*>(received.get())->writeToContent(&content);
    EXPECT_EQ(WireBytes()
                      .strings({"n", "pre-u", "over", "f", "a", "d", "m", "unknown", "p", "unknown",
                                "unknown", "", "", ""})
                      .bytes(),
              bytesOf(content));
}

// How a form read from a parcel goes wrong right after its first texts.
enum class Break {
    kEnd,                 // the parcel ends there
    kEndsInString,        // the next string's length runs past the end of the parcel
    kNegativeLength,      // the next string's length is -1
    kMostNegativeLength,  // the next string's length is INT32_MIN
    kNoNul,               // the next string's text is not followed by its NUL
};

// The first `present` of `texts` as strings, then the break; after a bad string that does not
// end the parcel, the texts after it, well-formed, which a reader that stepped over the bad
// string would report.
WireBytes brokenForm(const std::vector<std::string>& texts, size_t present, Break at) {
    WireBytes form;
    form.strings(std::vector<std::string>(texts.begin(), texts.begin() + present));
    switch (at) {
        case Break::kEnd:
            return form;
        case Break::kEndsInString:  // 40 bytes announced, 8 present
            return form.int32(40).int32(0x64636261).int32(0x68676665);
        case Break::kNegativeLength:
            form.int32(0xffffffffu);
            break;
        case Break::kMostNegativeLength:
            form.int32(0x80000000u);
            break;
        case Break::kNoNul:  // "abcd", then "efgh" where the NUL and padding belong
            form.int32(4).int32(0x64636261).int32(0x68676665);
            break;
    }
    return form.strings(std::vector<std::string>(texts.begin() + present + 1, texts.end()));
}

// A reader of one of the forms of this library, with its texts in form order (all distinct), and
// what it restored from a parcel as String8 bytes: the texts only (VolumeMbr's number, which
// follows them, is not looked at).
struct FormReader {
    const char* name;
    std::vector<std::string> texts;
    std::vector<uint8_t> (*restore)(const Parcel& parcel);
};

const FormReader kFormReaders[] = {
        {"deserializeVolume", kEight,
         [](const Parcel& parcel) {
             sp<VolumeItf> received = volume::deserializeVolume(parcel);
             if (received == nullptr) {
                 ADD_FAILURE() << "null volume";
                 return std::vector<uint8_t>();
             }
             return WireBytes().strings(textsOf(*received)).bytes();
         }},
        {"Volume::createFromContent",
         {"name", "uuid-1", "label", "ext4", "access", "/dev/x", "/mnt/x", "t1", "/dev/mbr", "t3",
          "t4", "pre", "over", "cache"},
         [](const Parcel& parcel) {
             sp<Volume> restored = sp<Volume>::make();
             restored->createFromContent(&parcel);
             Parcel content;
             restored->writeToContent(&content);
             return bytesOf(content);
         }},
        {"VolumeMbr::createFromContent",
         {"t1", "/dev/mbr", "t3", "t4"},
         [](const Parcel& parcel) {
             sp<volume::VolumeMbr> restored = sp<volume::VolumeMbr>::make();
             restored->createFromContent(&parcel);
             Parcel content;
             restored->writeToContent(&content);
             std::vector<uint8_t> texts = bytesOf(content);
             texts.resize(texts.size() - 4);
             return texts;
         }},
};

// What stands after a bad string (the read position, the number VolumeMbr reads next) is left
// open; the texts are not.
TEST(VolumeParcelForm, ShortParcelGivesTheTextsPresentAndEmptyTextsForTheRest) {
    struct Case {
        const char* what;
        size_t present;
        Break at;
    };
    const Case cases[] = {
            {"empty parcel", 0, Break::kEnd},
            {"three strings", 3, Break::kEnd},
            {"seven strings", 7, Break::kEnd},
            {"ends inside the fourth string", 3, Break::kEndsInString},
            {"fourth string of length -1", 3, Break::kNegativeLength},
            {"first string of length INT32_MIN", 0, Break::kMostNegativeLength},
            {"second string without its NUL", 1, Break::kNoNul},
    };
    for (const FormReader& reader : kFormReaders) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(reader.name) + ": " + c.what);
            const size_t present = std::min(c.present, reader.texts.size());
            std::vector<std::string> expected(reader.texts.size());  // no "vfat" or "unknown"
            for (size_t i = 0; i < present; ++i) expected[i] = reader.texts[i];
            Parcel parcel;
            load(parcel, brokenForm(reader.texts, present, c.at));
            EXPECT_EQ(WireBytes().strings(expected).bytes(), reader.restore(parcel));
        }
    }
}

// ---- concurrent readers ----

// Runs `read` on one volume from two threads at once, `rounds` times each, on each of many
// fresh volumes, so that the first getUuid() of every volume is contended.
template <typename Read>
void readConcurrently(const std::vector<sp<Volume>>& volumes, int rounds, Read read) {
    StartLine start(2);
    auto reader = [&] {
        start.arriveAndWait();
        for (const sp<Volume>& volume : volumes) {
            for (int i = 0; i < rounds; ++i) read(volume);
        }
    };
    std::thread first(reader);
    std::thread second(reader);
    first.join();
    second.join();
}

std::vector<sp<Volume>> freshVolumes(size_t count, bool defaults) {
    std::vector<sp<Volume>> volumes;
    for (size_t i = 0; i < count; ++i) {
        volumes.push_back(defaults ? sp<Volume>::make() : makeVolume(kEight));
    }
    return volumes;
}

TEST(VolumeConcurrency, TwoThreadsSerialisingOneVolumeWriteIdenticalFormsWithoutARace) {
    struct Case {
        bool defaults;  // Volume() composes "unknown-unknown"; kEight copies its UUID
        std::vector<std::string> expected;
    };
    const Case cases[] = {
            {true,
             {"unknown", "unknown-unknown", "unknown", "vfat", "unknown", "unknown", "unknown",
              "unknown"}},
            {false, kEight},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected[1]);
        const std::vector<uint8_t> expected = WireBytes().strings(c.expected).bytes();
        std::atomic<int> mismatches{0};
        readConcurrently(freshVolumes(200, c.defaults), 20, [&](const sp<Volume>& volume) {
            Parcel parcel;
            volume::serializeVolume(parcel, volume);
            if (bytesOf(parcel) != expected) mismatches.fetch_add(1);
        });
        EXPECT_EQ(0, mismatches.load());
    }
}

TEST(VolumeConcurrency, ContentFormMayBeWrittenWhileAnotherThreadSerialises) {
    std::atomic<int> bad{0};
    std::atomic<int> turn{0};
    readConcurrently(freshVolumes(200, true), 10, [&](const sp<Volume>& volume) {
        Parcel parcel;
        if (turn.fetch_add(1) % 2 == 0) {
            volume::serializeVolume(parcel, volume);
            return;
        }
        volume->writeToContent(&parcel);
        parcel.setDataPosition(0);
        for (int i = 0; i < 13; ++i) (void)parcel.readString8();
        // The cache is either not composed yet or composed; never anything else.
        String8 cache = parcel.readString8();
        if (cache != String8("unknown") && cache != String8("unknown-unknown")) bad.fetch_add(1);
    });
    EXPECT_EQ(0, bad.load());
}

}  // namespace
