#define LOG_TAG "ContainersTest"

// KeyedVector::valueFor must end the process through __android_log_assert with the condition
// text "i<0". The condition reaches no log line, so this file watches the call itself: it keeps
// a pointer to the real function, then renames the function for the headers included below, so
// that the fatal checks they contain call conditionProbe, which writes the condition to stderr
// and hands everything on to the real __android_log_assert.
#include <android/log.h>

#include <stdarg.h>
#include <stdio.h>

namespace {
const auto kRealAssert = &__android_log_assert;
}  // namespace

#define __android_log_assert conditionProbe
extern "C" [[noreturn]] void conditionProbe(const char* cond, const char* tag, const char* fmt, ...)
        __attribute__((format(printf, 3, 4)));

#include <utils/KeyedVector.h>
#include <utils/SortedVector.h>
#include <utils/Vector.h>

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>

#include <atomic>
#include <new>
#include <regex>
#include <string>
#include <vector>

extern "C" void conditionProbe(const char* cond, const char* tag, const char* fmt, ...) {
    fprintf(stderr, "condition: %s\n", cond ? cond : "(null)");
    char message[1024] = "";
    if (fmt) {
        va_list args;
        va_start(args, fmt);
        vsnprintf(message, sizeof(message), fmt, args);
        va_end(args);
    }
    kRealAssert(cond, tag, fmt ? "%s" : nullptr, message);
    abort();  // not reached: the real assertion does not return
}

// Heap allocations made by this thread while a test counts them (see AllocationCounter).
namespace {
thread_local bool tCounting = false;
thread_local size_t tAllocations = 0;

class AllocationCounter {
public:
    AllocationCounter() {
        tAllocations = 0;
        tCounting = true;
    }
    ~AllocationCounter() { tCounting = false; }
    size_t count() const { return tAllocations; }
};
}  // namespace

// g++ pairs the free() below with the new-expressions it inlines elsewhere and warns; the
// replaced operators allocate with malloc, so the pairing is right.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(size_t size) {
    if (tCounting) ++tAllocations;
    if (void* p = malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    free(p);
}
void operator delete(void* p, size_t) noexcept {
    free(p);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

using android::BAD_INDEX;
using android::KeyedVector;
using android::NAME_NOT_FOUND;
using android::SortedVector;
using android::Vector;

namespace {

// Equal (neither is less) when the keys are; the payload shows which of two equal items is
// stored.
struct Entry {
    int key;
    std::string payload;
    bool operator<(const Entry& o) const { return key < o.key; }
};

std::vector<int> keysOf(const SortedVector<Entry>& v) {
    std::vector<int> keys;
    for (const Entry& e : v) keys.push_back(e.key);
    return keys;
}

std::string regexEscape(const std::string& text) {
    static const std::regex metacharacters(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, metacharacters, R"(\$&)");
}

}  // namespace

TEST(Vector, InsertsAndRemovesByIndexWithinBounds) {
    Vector<int> v;
    EXPECT_EQ(v.add(10), 0);
    EXPECT_EQ(v.add(30), 1);
    EXPECT_EQ(v.insertAt(20, 1), 1);
    EXPECT_EQ(v.insertAt(0, 0, 2), 0);  // two zeros in front
    EXPECT_EQ(v.insertAt(99, 6), BAD_INDEX);
    EXPECT_EQ(std::vector<int>(v.begin(), v.end()), (std::vector<int>{0, 0, 10, 20, 30}));
    EXPECT_EQ(v.removeItemsAt(0, 2), 0);
    EXPECT_EQ(v.removeItemsAt(2, 2), BAD_INDEX);  // would run past the end
    EXPECT_EQ(v.removeAt(1), 1);
    EXPECT_EQ(std::vector<int>(v.begin(), v.end()), (std::vector<int>{10, 30}));
    EXPECT_EQ(v.top(), 30);
    v.editItemAt(0) = 11;
    EXPECT_EQ(v[0], 11);
    EXPECT_EQ(v.size(), 2u);
}

TEST(VectorDeathTest, OutOfRangeAccessEndsTheProcess) {
    Vector<int> v;
    v.push_back(1);
    EXPECT_DEATH((void)v[1], "index 1 out of range \\(size 1\\)");
}

TEST(SortedVector, AddKeepsOrderAndReplacesAnEqualItemInPlace) {
    SortedVector<Entry> v;
    for (int key : {50, 10, 40, 20, 30}) v.add({key, "first"});
    EXPECT_EQ(keysOf(v), (std::vector<int>{10, 20, 30, 40, 50}));

    EXPECT_EQ(v.add({30, "second"}), 2);  // same index, no second item
    EXPECT_EQ(v.size(), 5u);
    EXPECT_EQ(v[2].payload, "second");
    EXPECT_EQ(v[1].payload, "first");
    EXPECT_EQ(v.indexOf({30, "ignored"}), 2);
    EXPECT_EQ(v.indexOf({35, ""}), NAME_NOT_FOUND);

    EXPECT_EQ(v.remove({35, ""}), NAME_NOT_FOUND);  // absent: nothing changes
    EXPECT_EQ(keysOf(v), (std::vector<int>{10, 20, 30, 40, 50}));
    EXPECT_EQ(v.remove({10, ""}), 0);
    EXPECT_EQ(v.removeAt(3), 3);
    EXPECT_EQ(keysOf(v), (std::vector<int>{20, 30, 40}));
}

TEST(SortedVector, ReadingNeverAllocates) {
    size_t emptyAllocations;
    {
        AllocationCounter counter;
        SortedVector<Entry> empty;
        EXPECT_EQ(empty.indexOf({1, ""}), NAME_NOT_FOUND);
        for (const Entry& e : empty) (void)e;
        emptyAllocations = counter.count();
    }
    EXPECT_EQ(emptyAllocations, 0u);

    SortedVector<int> v;
    for (int i = 0; i < 100; ++i) v.add(i * 3);
    AllocationCounter counter;
    long sum = 0;
    for (size_t i = 0; i < v.size(); ++i) sum += v.itemAt(i) + v[i];
    for (int item : v) sum += item;
    sum += v.indexOf(150) + v.array()[1];
    const size_t allocations = counter.count();
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(sum, 3 * (99 * 100 / 2) * 3 + 50 + 3);
}

TEST(KeyedVector, KeepsUnsignedKeysAscending) {
    KeyedVector<uint32_t, int> v;
    const uint32_t insertOrder[] = {0xffffffffu, 400u, 0x80000000u, 35u};
    for (uint32_t key : insertOrder) v.add(key, static_cast<int>(key & 0xff));
    ASSERT_EQ(v.size(), 4u);
    const uint32_t expected[] = {35u, 400u, 0x80000000u, 0xffffffffu};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(v.keyAt(i), expected[i]) << "index " << i;

    EXPECT_EQ(v.add(400u, -1), 1);  // existing key: value replaced, no new pair
    EXPECT_EQ(v.size(), 4u);
    EXPECT_EQ(v.valueFor(400u), -1);
    EXPECT_EQ(v.valueAt(1), -1);
    EXPECT_EQ(v.indexOfKey(0x80000000u), 2);
    EXPECT_LT(v.indexOfKey(36u), 0);

    EXPECT_EQ(v.removeItem(36u), NAME_NOT_FOUND);  // absent: nothing changes
    EXPECT_EQ(v.size(), 4u);
    EXPECT_EQ(v.removeItem(35u), 0);
    EXPECT_EQ(v.keyAt(0), 400u);
    v.editValueFor(0xffffffffu) = 7;
    EXPECT_EQ(v.valueFor(0xffffffffu), 7);
}

// The message names the function by its pretty signature, under this file's tag, and the
// condition passed to the assertion is "i<0".
TEST(KeyedVectorDeathTest, ValueForAbsentKeyEndsTheProcessWithTheKeyNotFoundMessage) {
    KeyedVector<uint32_t, int> v;
    v.add(35u, 1);
#if defined(__clang__)
    const std::string function =
            "const VALUE &android::KeyedVector<unsigned int, int>::valueFor(const KEY &) const "
            "[KEY = unsigned int, VALUE = int]";
#else
    const std::string function =
            "const VALUE& android::KeyedVector<KEY, VALUE>::valueFor(const KEY&) const "
            "[with KEY = unsigned int; VALUE = int]";
#endif
    const std::string expected =
            "condition: i<0\n.* F ContainersTest: " + regexEscape(function) + ": key not found\n";
    EXPECT_EXIT((void)v.valueFor(36u), testing::KilledBySignal(SIGABRT), expected);
}
