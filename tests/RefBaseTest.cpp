#include <utils/RefBase.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <utils/SortedVector.h>
#include <utils/StrongPointer.h>

#include "RacingPair.h"

using android::RefBase;
using android::SortedVector;
using android::sp;
using android::wp;
using volume::test::RacingPair;

namespace {

// What happened to tracked objects, in order. Only for single-threaded tests.
struct Journal {
    std::vector<std::string> events;
};

class Tracked : public virtual RefBase {
public:
    explicit Tracked(Journal* journal) : mJournal(journal) {}
    ~Tracked() override { mJournal->events.push_back("destroyed"); }

protected:
    void onFirstRef() override { mJournal->events.push_back("first"); }
    void onLastStrongRef(const void*) override { mJournal->events.push_back("last"); }

private:
    Journal* const mJournal;
};

class TrackedChild : public Tracked {
public:
    using Tracked::Tracked;
};

}  // namespace

TEST(RefBase, FirstAndLastStrongReferenceHooksFrameTheObjectsLife) {
    Journal journal;
    {
        sp<Tracked> first = sp<Tracked>::make(&journal);
        EXPECT_EQ(journal.events, (std::vector<std::string>{"first"}));
        EXPECT_EQ(first->getStrongCount(), 1);
        {
            sp<Tracked> second = first;
            sp<RefBase> asBase = second;  // conversion to a base shares the count
            EXPECT_EQ(first->getStrongCount(), 3);
        }
        EXPECT_EQ(first->getStrongCount(), 1);
        EXPECT_EQ(journal.events, (std::vector<std::string>{"first"}));
    }
    EXPECT_EQ(journal.events, (std::vector<std::string>{"first", "last", "destroyed"}));
}

TEST(RefBase, StrongPointerAssignmentKeepsTheRightObjectAlive) {
    Journal a, b;
    sp<Tracked> p = sp<Tracked>::make(&a);
    const sp<Tracked>& alias = p;
    p = alias;  // self-assignment must not drop the only reference first
    EXPECT_EQ(a.events, (std::vector<std::string>{"first"}));

    sp<TrackedChild> child = sp<TrackedChild>::make(&b);
    p = child;  // takes b, releases a
    EXPECT_EQ(a.events, (std::vector<std::string>{"first", "last", "destroyed"}));
    EXPECT_TRUE(p == child);
    p = nullptr;
    EXPECT_EQ(b.events, (std::vector<std::string>{"first"}));
    child.clear();
    EXPECT_EQ(b.events, (std::vector<std::string>{"first", "last", "destroyed"}));
    EXPECT_TRUE(p == nullptr && nullptr == child);
}

TEST(RefBase, WeakRecordOutlivesTheObjectAndPromotesToNull) {
    Journal journal;
    sp<Tracked> strong = sp<Tracked>::make(&journal);
    wp<Tracked> weak = strong;
    wp<Tracked> weakCopy = weak;
    RefBase::weakref_type* refs = weak.get_refs();
    EXPECT_EQ(refs->getWeakCount(), 3);  // the strong reference holds a weak one too

    sp<Tracked> promoted = weak.promote();
    EXPECT_EQ(promoted.get(), strong.get());
    EXPECT_EQ(journal.events, (std::vector<std::string>{"first"}));  // no second onFirstRef
    promoted.clear();
    strong.clear();
    EXPECT_EQ(journal.events, (std::vector<std::string>{"first", "last", "destroyed"}));

    // The record is still readable (ASan would report a use after free otherwise) and knows
    // the object is gone.
    EXPECT_EQ(refs->getWeakCount(), 2);
    EXPECT_EQ(weak.promote(), nullptr);
    EXPECT_EQ(weakCopy.promote(), nullptr);
    EXPECT_FALSE(refs->attemptIncStrong(&weak));
    EXPECT_EQ(refs->getWeakCount(), 2);  // a failed attempt leaves the count as it was
    // The last weak reference frees the record; LeakSanitizer checks that it did.
}

TEST(RefBase, NeverOwnedObjectBelongsToItsCreator) {
    Journal journal;
    {
        Tracked onStack(&journal);  // no reference at all: destroyed like any object
    }
    EXPECT_EQ(journal.events, (std::vector<std::string>{"destroyed"}));

    journal.events.clear();
    auto* plain = new Tracked(&journal);
    wp<Tracked> weak(plain);
    weak.clear();  // weak references never destroy it
    EXPECT_TRUE(journal.events.empty());
    weak = plain;
    delete plain;  // allowed while weak references exist
    EXPECT_EQ(weak.promote(), nullptr);
    EXPECT_EQ(weak.get_refs()->getWeakCount(), 1);
    EXPECT_EQ(journal.events, (std::vector<std::string>{"destroyed"}));
    // `weak` frees the record when it goes; LeakSanitizer checks that it did.
}

TEST(RefBase, PromotingANeverOwnedObjectMakesItStronglyOwned) {
    Journal journal;
    wp<Tracked> weak(new Tracked(&journal));
    sp<Tracked> strong = weak.promote();
    ASSERT_NE(strong, nullptr);
    EXPECT_EQ(journal.events, (std::vector<std::string>{"first"}));
    strong.clear();
    EXPECT_EQ(journal.events, (std::vector<std::string>{"first", "last", "destroyed"}));
    EXPECT_EQ(weak.promote(), nullptr);
}

// Deleting an object that an owner still holds must end the process at the delete, before the
// owner's reference is left pointing at freed memory: whether the strong reference was taken
// directly or by promoting a weak one to a never-owned object.
TEST(RefBaseDeathTest, DeletingAnObjectThatIsStillOwnedEndsTheProcess) {
    struct Case {
        const char* name;
        sp<Tracked> (*own)(Tracked* object, wp<Tracked>* weak);
    };
    const Case cases[] = {
            {"held by sp", [](Tracked* object, wp<Tracked>*) { return sp<Tracked>(object); }},
            {"promoted from wp",
             [](Tracked* object, wp<Tracked>* weak) {
                 *weak = object;
                 return weak->promote();
             }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(
                {
                    Journal journal;
                    auto* object = new Tracked(&journal);
                    wp<Tracked> weak;
                    sp<Tracked> owner = c.own(object, &weak);
                    delete object;
                },
                "deleted with 1 strong references");
    }
}

namespace {

// Counts, across threads, how often the object's hooks ran, and checks every use of the object
// against its destruction.
struct RaceCounters {
    std::atomic<int> lastStrongRefs{0};
    std::atomic<int> destructions{0};
};

class RaceTarget : public virtual RefBase {
public:
    explicit RaceTarget(RaceCounters* counters) : mCounters(counters) {}
    ~RaceTarget() override {
        mAlive.store(false);
        mCounters->destructions.fetch_add(1);
    }
    bool alive() const { return mAlive.load(); }

protected:
    void onLastStrongRef(const void*) override { mCounters->lastStrongRefs.fetch_add(1); }

private:
    RaceCounters* const mCounters;
    std::atomic<bool> mAlive{true};
};

}  // namespace

// One thread drops the last strong reference while another promotes a weak one, both released
// at the same instant. A promotion that wins must hold a live object and delay its death; one
// that loses must yield null. Resurrection would show as a second onLastStrongRef, a double
// delete or a use after free (the sanitizer builds report those).
TEST(RefBase, PromoteNeverResurrectsWhenRacingTheLastDecStrong) {
    constexpr int kIterations = 5000;
    int promotions = 0;
    RacingPair race;
    for (int i = 0; i < kIterations; ++i) {
        RaceCounters counters;
        sp<RaceTarget> strong = sp<RaceTarget>::make(&counters);
        wp<RaceTarget> weak = strong;
        bool promoted = false;
        bool promotedAlive = false;

        race.run([&] { strong.clear(); },
                 [&] {
                     sp<RaceTarget> p = weak.promote();
                     if (p != nullptr) {
                         promoted = true;
                         promotedAlive = p->alive();
                     }
                 });

        if (promoted) {
            ++promotions;
            ASSERT_TRUE(promotedAlive) << "iteration " << i;
        }
        ASSERT_EQ(counters.lastStrongRefs.load(), 1) << "iteration " << i;
        ASSERT_EQ(counters.destructions.load(), 1) << "iteration " << i;
        ASSERT_EQ(weak.promote(), nullptr) << "iteration " << i;
    }
    RecordProperty("successful_promotions", promotions);
}

namespace {

// An object whose plain (non-atomic) field its holders write and its destructor reads: a
// destruction that is not ordered after every holder's last use of the object is a data race
// the TSan build reports, and a second destruction shows in the counter.
class DropTarget : public virtual RefBase {
public:
    explicit DropTarget(RaceCounters* counters) : mCounters(counters) {}
    ~DropTarget() override {
        mCounters->destructions.fetch_add(1);
        sink = touched[0] + touched[1];
    }
    // Holder `which` (0 or 1) writes its own field.
    void touch(int which) { ++touched[which]; }
    static int sink;  // written only by destructors, which never run concurrently in this test

protected:
    void onLastStrongRef(const void*) override { mCounters->lastStrongRefs.fetch_add(1); }

private:
    RaceCounters* const mCounters;
    int touched[2] = {0, 0};  // one per holder; read by the destructor
};
int DropTarget::sink = 0;

// How the second of two racing threads holds the object and lets it go.
enum class Hold { kStrong, kWeak, kWeakRecord };

}  // namespace

// Two threads drop their references at the same instant, each having written the object just
// before (a weak holder through a promotion). Whichever ends up with the last reference must see
// the other's writes and destroy the object once; a lone holder's shortcut taken while another
// reference still exists would show as a double destruction, a use after free (ASan) or a race
// on the field (TSan). The record is freed once (LeakSanitizer and ASan check that).
TEST(RefBase, ReferencesDroppedOnTwoThreadsAtOnceDestroyTheObjectOnce) {
    // The first thread always holds a strong reference; the second one holds:
    RacingPair race;
    for (const Hold hold : {Hold::kStrong, Hold::kWeak, Hold::kWeakRecord}) {
        SCOPED_TRACE(static_cast<int>(hold));
        for (int i = 0; i < 2000; ++i) {
            RaceCounters counters;
            sp<DropTarget> strong = sp<DropTarget>::make(&counters);
            sp<DropTarget> strongCopy = hold == Hold::kStrong ? strong : nullptr;
            wp<DropTarget> weak = hold == Hold::kWeak ? wp<DropTarget>(strong) : nullptr;
            RefBase::weakref_type* record =
                    hold == Hold::kWeakRecord ? strong->createWeak(&counters) : nullptr;
            DropTarget* const object = strong.get();  // used only with a strong reference held
            auto first = [&] {
                strong->touch(0);
                strong.clear();
            };
            auto second = [&] {
                if (hold == Hold::kStrong) {
                    strongCopy->touch(1);
                    strongCopy.clear();
                } else if (hold == Hold::kWeak) {
                    sp<DropTarget> promoted = weak.promote();
                    if (promoted != nullptr) promoted->touch(1);
                    promoted.clear();
                    weak.clear();
                } else {
                    if (record->attemptIncStrong(&counters)) {
                        object->touch(1);
                        object->decStrong(&counters);
                    }
                    record->decWeak(&counters);
                }
            };
            race.run(first, second);
            ASSERT_EQ(counters.lastStrongRefs.load(), 1) << "iteration " << i;
            ASSERT_EQ(counters.destructions.load(), 1) << "iteration " << i;
        }
    }
}

// Many threads copy, drop and promote references to one object at once; the counts must come
// out exact (the sanitizer builds check the atomics).
TEST(RefBase, CountsStayExactUnderConcurrentCopiesAndPromotions) {
    RaceCounters counters;
    sp<RaceTarget> keeper = sp<RaceTarget>::make(&counters);
    const wp<RaceTarget> weak = keeper;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                sp<RaceTarget> copy = keeper;
                wp<RaceTarget> weakCopy = copy;
                sp<RaceTarget> promoted = weakCopy.promote();
                ASSERT_NE(promoted, nullptr);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(keeper->getStrongCount(), 1);
    EXPECT_EQ(weak.get_refs()->getWeakCount(), 2);
    EXPECT_EQ(counters.lastStrongRefs.load(), 0);
    keeper.clear();
    EXPECT_EQ(counters.destructions.load(), 1);
}

namespace {

class Node : public virtual RefBase {};

}  // namespace

// Order is by object address, not by the order the references were made in.
TEST(WeakPointer, OrdersByObjectAddress) {
    Node nodes[3];  // array elements: ascending addresses
    const wp<Node> w0(&nodes[0]), w1(&nodes[1]), w2(&nodes[2]);
    SortedVector<wp<Node>> set;
    set.add(w2);
    set.add(w0);
    set.add(w1);
    set.add(wp<Node>(&nodes[1]));  // equal to w1: replaces it
    ASSERT_EQ(set.size(), 3u);
    EXPECT_TRUE(set[0] == w0 && set[1] == w1 && set[2] == w2);
}

// Two objects that lived at the same address one after the other: same object address, distinct
// records, so the weak references differ and order by record address.
TEST(WeakPointer, SameAddressWithDistinctRecordsIsNotEqual) {
    alignas(Node) unsigned char storage[sizeof(Node)];
    Node* first = new (storage) Node;
    const wp<Node> before(first);
    first->~Node();  // never owned: its record stays for `before`
    Node* second = new (storage) Node;
    const wp<Node> after(second);
    ASSERT_EQ(before.unsafe_get(), after.unsafe_get());
    ASSERT_NE(before.get_refs(), after.get_refs());

    const bool beforeFirst = reinterpret_cast<uintptr_t>(before.get_refs()) <
                             reinterpret_cast<uintptr_t>(after.get_refs());
    const wp<Node>& low = beforeFirst ? before : after;
    const wp<Node>& high = beforeFirst ? after : before;
    EXPECT_FALSE(low == high);
    EXPECT_TRUE(low != high);
    EXPECT_TRUE(low < high);
    EXPECT_TRUE(low <= high);
    EXPECT_FALSE(low > high);
    EXPECT_TRUE(high > low);
    EXPECT_TRUE(high >= low);
    EXPECT_EQ(before.promote(), nullptr);
    second->~Node();
}

// Every relation agrees with one three-way order over a table of pairs.
TEST(WeakPointer, RelationsAgreeWithOneOrder) {
    Node nodes[2];
    const wp<Node> a(&nodes[0]), b(&nodes[1]), aAgain(&nodes[0]), null;
    struct Case {
        const wp<Node>* left;
        const wp<Node>* right;
        int order;  // -1 left first, 0 equal, 1 right first
    };
    const Case cases[] = {
            {&a, &b, -1}, {&b, &a, 1}, {&a, &aAgain, 0}, {&null, &a, -1}, {&null, &null, 0},
    };
    for (const Case& c : cases) {
        const wp<Node>& l = *c.left;
        const wp<Node>& r = *c.right;
        SCOPED_TRACE(testing::Message() << "order " << c.order);
        EXPECT_EQ(l == r, c.order == 0);
        EXPECT_EQ(l != r, c.order != 0);
        EXPECT_EQ(l < r, c.order < 0);
        EXPECT_EQ(l > r, c.order > 0);
        EXPECT_EQ(l <= r, c.order <= 0);
        EXPECT_EQ(l >= r, c.order >= 0);
    }
}
