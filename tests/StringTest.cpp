#include <utils/String16.h>
#include <utils/String8.h>

#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "RacingPair.h"

using android::BAD_VALUE;
using android::NO_ERROR;
using android::String16;
using android::String8;
using volume::test::RacingPair;

TEST(String8, CopiesShareOneBufferUntilOneIsChanged) {
    const String8 original("volume");
    String8 copy = original;
    String8 assigned;
    assigned = original;
    String8 setTo;
    EXPECT_EQ(setTo.setTo(original), NO_ERROR);
    EXPECT_EQ(copy.c_str(), original.c_str());
    EXPECT_EQ(assigned.c_str(), original.c_str());
    EXPECT_EQ(setTo.string(), original.string());

    EXPECT_EQ(copy.append("-1"), NO_ERROR);  // copy on write
    EXPECT_NE(copy.c_str(), original.c_str());
    EXPECT_STREQ(copy.c_str(), "volume-1");
    EXPECT_STREQ(original.c_str(), "volume");

    EXPECT_EQ(assigned.appendFormat("#%d", 7), NO_ERROR);
    EXPECT_STREQ(assigned.c_str(), "volume#7");
    EXPECT_EQ(setTo.setTo("other"), NO_ERROR);
    EXPECT_STREQ(setTo.c_str(), "other");
    EXPECT_STREQ(original.c_str(), "volume");
    EXPECT_EQ(original.length(), 6u);
}

TEST(String8, EmptyStringsShareOneStaticBuffer) {
    String8 cleared("x");
    cleared.clear();
    String8 moved("y");
    String8 target(std::move(moved));
    const String8 fromNull(static_cast<const char*>(nullptr));
    const String8 cases[] = {String8(), String8(""), String8("abc", 0),        cleared,
                             moved,     fromNull,    String8::format("%s", "")};
    for (const String8& s : cases) {
        EXPECT_TRUE(s.isEmpty());
        EXPECT_EQ(s.length(), 0u);
        EXPECT_STREQ(s.c_str(), "");
        EXPECT_EQ(s.c_str(), cases[0].c_str());
    }
}

TEST(String8, AppendingKeepsLengthsAndBytesExact) {
    String8 s("ab");
    EXPECT_EQ(s.append(String8("c\0d", 3)), NO_ERROR);  // embedded NUL counts
    EXPECT_EQ(s.length(), 5u);
    EXPECT_EQ(std::string(s.c_str(), s.length()), std::string("abc\0d", 5));
    EXPECT_EQ(s.append(s), NO_ERROR);  // appending itself
    EXPECT_EQ(std::string(s.c_str(), s.length()), std::string("abc\0dabc\0d", 10));
    EXPECT_EQ(s.setTo("0123456789"), NO_ERROR);
    EXPECT_EQ(s.append(s.c_str() + 5, 3), NO_ERROR);  // its own characters, which may move
    EXPECT_STREQ(s.c_str(), "0123456789567");
    EXPECT_EQ(s.append(nullptr), NO_ERROR);
    EXPECT_STREQ(s.c_str(), "0123456789567");

    const std::string big(5000, 'z');
    String8 formatted = String8::format("[%s]", big.c_str());
    EXPECT_EQ(formatted.length(), big.size() + 2);
    EXPECT_EQ(formatted.appendFormat("%s|%d", formatted.c_str(), -1), NO_ERROR);  // own text
    EXPECT_EQ(std::string(formatted.c_str()), "[" + big + "][" + big + "]|-1");
    EXPECT_EQ(formatted.length(), strlen(formatted.c_str()));
}

TEST(String8, ComparesBytewise) {
    EXPECT_TRUE(String8("abc") == String8("abc"));
    EXPECT_TRUE(String8("abc") == "abc");
    EXPECT_TRUE("abc" == String8("abc"));
    EXPECT_TRUE(String8("ab") < String8("abc"));
    EXPECT_TRUE(String8("a\0b", 3) != String8("a"));
    EXPECT_TRUE(String8("\xff") > String8("a"));  // bytes compare unsigned
}

// Copies of a string that no thread changes are made and dropped on many threads at once; the
// thread sanitizer build checks the buffer's reference count for races.
TEST(String8, ConcurrentCopiesOfOneStringAreSafe) {
    const String8 shared("shared text that many threads copy");
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                String8 copy(shared);
                String8 second = copy;
                if (second.c_str() != shared.c_str() || second.length() != shared.length()) {
                    mismatches.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_STREQ(shared.c_str(), "shared text that many threads copy");
}

// The last two copies of a fresh string are read and dropped on two threads at the same instant,
// many times. Whichever drops the last reference frees the buffer: that must come after the other
// thread's reads (the thread sanitizer build reports a race otherwise) and happen once (the
// address sanitizer build reports a double free or a use after free). The empty string, whose
// buffer is never freed, is dropped the same way.
TEST(String8, LastCopiesDroppedOnTwoThreadsAtOnceFreeTheBufferOnce) {
    RacingPair race;
    for (const char* text : {"a text the last two copies share", ""}) {
        SCOPED_TRACE(text);
        std::atomic<size_t> lengths{0};
        for (int i = 0; i < 2000; ++i) {
            String8 first(text);
            String8 second(first);
            auto readAndDrop = [&](String8& copy) {
                lengths.fetch_add(strlen(copy.c_str()));
                copy.clear();
            };
            race.run([&] { readAndDrop(first); }, [&] { readAndDrop(second); });
            ASSERT_TRUE(first.isEmpty() && second.isEmpty());
        }
        EXPECT_EQ(lengths.load(), 2 * 2000 * strlen(text));
    }
    EXPECT_EQ(String8("").c_str(), String8().c_str());  // the empty buffer is still there
}

namespace {

struct Utf8Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
};

class String16FromUtf8 : public testing::TestWithParam<Utf8Case> {};

}  // namespace

// The UTF-8 bytes are copied into a buffer of exactly their size, so that a read beyond them is
// reported by the address sanitizer build.
TEST_P(String16FromUtf8, ConvertsEachSequence) {
    const Utf8Case& c = GetParam();
    const std::vector<char> exact(c.utf8.begin(), c.utf8.end());
    const String16 s(exact.data(), exact.size());
    EXPECT_EQ(std::u16string(s.c_str(), s.size()), c.utf16);
    EXPECT_EQ(s.c_str()[s.size()], u'\0');
}

INSTANTIATE_TEST_SUITE_P(
        Table, String16FromUtf8,
        testing::Values(Utf8Case{"Ascii", "volume", u"volume"}, Utf8Case{"Empty", "", u""},
                        Utf8Case{"TwoByte", "\xC3\xA9", u"\u00E9"},
                        Utf8Case{"ThreeByte", "\xE2\x82\xAC", u"\u20AC"},
                        Utf8Case{"FourByteBecomesSurrogatePair", "\xF0\x9F\x98\x80",
                                 std::u16string{0xD83D, 0xDE00}},
                        Utf8Case{"HighestCodePoint", "\xF4\x8F\xBF\xBF",
                                 std::u16string{0xDBFF, 0xDFFF}},
                        Utf8Case{"EmbeddedNul", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
                        Utf8Case{"StrayContinuation", "a\x80z", u"a\uFFFDz"},
                        Utf8Case{"TruncatedAtEnd", "a\xE2\x82", u"a\uFFFD"},
                        Utf8Case{"TruncatedFourByteAtEnd", "\xF0\x9F\x98", u"\uFFFD"},
                        Utf8Case{"TruncatedBeforeAscii", "\xE2\x82Z", u"\uFFFDZ"},
                        Utf8Case{"OverlongTwoByte", "\xC0\xAF", u"\uFFFD\uFFFD"},
                        Utf8Case{"OverlongThreeByte", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
                        Utf8Case{"EncodedSurrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
                        Utf8Case{"AboveUnicode", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
                        Utf8Case{"InvalidLeadBytes", "\xF8\xFF", u"\uFFFD\uFFFD"}),
        [](const testing::TestParamInfo<Utf8Case>& info) { return std::string(info.param.name); });

TEST(String16, ConvertsToAndFromString8) {
    const char* const valid[] = {"", "volume.IVolumeManager", "\xC3\xA9t\xC3\xA9",
                                 "\xF0\x9F\x98\x80 ok"};
    for (const char* text : valid) {
        SCOPED_TRACE(text);
        const String8 original(text);
        const String16 wide(original);
        EXPECT_EQ(wide, String16(text));
        EXPECT_STREQ(String8(wide).c_str(), text);
    }
    // Unpaired surrogates cannot be UTF-8: each becomes U+FFFD.
    const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00, 0};
    EXPECT_STREQ(String8(String16(lone)).c_str(),
                 "a\xEF\xBF\xBD"
                 "b\xEF\xBF\xBD");
    const char16_t reversedPair[] = {0xDE00, 0xD83D};
    EXPECT_STREQ(String8(reversedPair, 2).c_str(), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(String16, EqualityComparesContentsNotBuffers) {
    const String16 a("volume.IVolumeManager");
    const String16 b(u"volume.IVolumeManager");
    EXPECT_NE(a.c_str(), b.c_str());
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    EXPECT_FALSE(a == String16("volume.IVolumeManage"));
    EXPECT_FALSE(a == String16("volume.IVolumeManagerX"));
    EXPECT_TRUE(String16("ab") < String16("abc"));
    EXPECT_TRUE(String16(u"a\0b", 3) != String16(u"a\0c", 3));
    String16 copy = a;
    EXPECT_EQ(copy.c_str(), a.c_str());
    EXPECT_EQ(copy.append(String16("!")), NO_ERROR);
    EXPECT_TRUE(copy == String16("volume.IVolumeManager!"));
    EXPECT_TRUE(a == b);
}
