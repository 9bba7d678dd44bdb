// The fan-out notifier: delivery order, dead entries, the result rule, one event at a time, and
// changes to the set made from inside a notifier while an event is being delivered.

#include <volume/VolumeManagerNotifierProxy.h>

#include <gtest/gtest.h>
#include <utils/String8.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <volume/Volume.h>

#include "LogCapture.h"
#include "RunBounded.h"

using android::sp;
using android::String8;
using android::wp;

// Counts the allocations made on threads that ask for it, to prove that a fan-out makes none.
namespace {
// Per thread, so allocations made meanwhile by other threads, such as those of the test framework,
// do not disturb the count.
thread_local bool tCountAllocations = false;
// Shared by all threads and therefore atomic. It is not reset, so a test compares the values
// before and after.
std::atomic<long> gAllocations{0};
}  // namespace

// Not inlined, so that the compiler sees matching operator new and delete at every call site
// rather than malloc and free.
__attribute__((noinline)) void* operator new(std::size_t size) {
    // Relaxed order is enough, since the counter does not guard other data.
    if (tCountAllocations) gAllocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, but operator new has to return a usable pointer even for size 0,
    // so one byte is requested instead.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Memory from the replaced operator new comes from malloc, so it must go back through free; the
// library's own delete need not match.
__attribute__((noinline)) void operator delete(void* p) noexcept {
    std::free(p);
}
// The sized form, which the compiler may call when it knows the object's size. It needs the same
// replacement, and free has no use for the size.
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace volume {
namespace {

using test::runBounded;

using Clock = std::chrono::steady_clock;
// Upper limit for the waits on a condition below, so that a lost wake-up fails a test instead of
// hanging it.
constexpr auto kBound = std::chrono::seconds(10);

// Who was called with what, in call order.
class Journal {
public:
    // Locked because handlers can run on several threads. The order of the entries is the order in
    // which callers got this lock.
    void add(const void* who, const std::string& what) {
        std::lock_guard<std::mutex> lock(mMutex);
        mEntries.push_back({who, what});
    }
    std::vector<const void*> callers() {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<const void*> out;
        for (auto& e : mEntries) out.push_back(e.first);
        return out;
    }
    // Returns a copy, so a test can walk the entries without holding the lock while handlers go on
    // adding.
    std::vector<std::pair<const void*, std::string>> entries() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEntries;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mEntries.clear();
    }

private:
    std::mutex mMutex;
    // The pointers are compared as addresses and not dereferenced, so an entry may outlive the
    // notifier it names.
    std::vector<std::pair<const void*, std::string>> mEntries;
};

// Notifier whose result and side effects a test can set. All three operations pass through
// called(), so they record, act and return in the same order.
class RecordingNotifier : public virtual VolumeManagerNotifierItf {
public:
    // The journal is borrowed, not owned, and must outlive the notifier.
    RecordingNotifier(Journal* journal, int r = 0) : result(r), mJournal(journal) {}
    // What every call returns.
    int result;
    // Runs inside every call, after it is recorded.
    std::function<void()> action;
    // A strong reference, so the volume last passed in stays alive and its address cannot be
    // reused before a test compares it.
    sp<VolumeItf> lastVolume;

    int attach(const sp<VolumeItf>& volume) override {
        lastVolume = volume;
        return called("attach");
    }
    int detach(const sp<VolumeItf>& volume) override {
        lastVolume = volume;
        return called("detach");
    }
    int onEvent(unsigned int code, int value) override {
        return called("event " + std::to_string(code) + " " + std::to_string(value));
    }

    // The set stores pointers to the virtual base, whose address may differ from that of this
    // object, so journal entries and sorting must use the base address.
    const void* id() const { return static_cast<const VolumeManagerNotifierItf*>(this); }

private:
    // The call is recorded before the action runs, so calls caused by the action appear after it
    // in the journal. The result is read last, while the object must still be alive; the fan-out's
    // own reference sees to that when the action drops the test's.
    int called(const std::string& what) {
        mJournal->add(id(), what);
        // Calling an empty std::function throws, so a notifier without an action skips this step.
        if (action) action();
        return result;
    }
    Journal* mJournal;
};

// The address order in which the set holds (and calls) notifiers.
std::vector<const void*> addressOrder(const std::vector<sp<RecordingNotifier>>& notifiers) {
    // std::less gives a total order over pointers even to unrelated objects, which the plain <
    // operator does not promise.
    std::vector<const void*> ids;
    for (auto& n : notifiers) ids.push_back(n->id());
    std::sort(ids.begin(), ids.end(), std::less<const void*>());
    return ids;
}

// Converts to the interface first, so the weak pointer carries the base address that id() reports.
// It does not keep the notifier alive; the caller's strong pointer has to.
wp<VolumeManagerNotifierItf> weak(const sp<RecordingNotifier>& n) {
    return wp<VolumeManagerNotifierItf>(sp<VolumeManagerNotifierItf>(n));
}

sp<VolumeItf> aVolume() {
    return new Volume();
}

class FanOutTest : public testing::Test {
protected:
    // The vector holds the sole strong references, so clearing an element destroys that notifier.
    // The elements come in order of creation, which need not be address order; use sorted() where
    // positions matter.
    std::vector<sp<RecordingNotifier>> make(int count, int result = 0) {
        std::vector<sp<RecordingNotifier>> out;
        for (int i = 0; i < count; ++i) out.push_back(new RecordingNotifier(&mJournal, result));
        return out;
    }
    // The notifiers of `notifiers` sorted into the proxy's order.
    std::vector<sp<RecordingNotifier>> sorted(std::vector<sp<RecordingNotifier>> notifiers) {
        // Works on a copy, so the caller's vector keeps its order, and compares by id(), the same
        // key as addressOrder().
        std::sort(notifiers.begin(), notifiers.end(), [](const auto& a, const auto& b) {
            return std::less<const void*>()(a->id(), b->id());
        });
        return notifiers;
    }

    // Declared before the proxy and so destroyed after it; the notifiers keep a raw pointer to
    // this journal.
    Journal mJournal;
    sp<VolumeManagerNotifierProxy> mProxy = new VolumeManagerNotifierProxy();
};

TEST_F(FanOutTest, EventsReachNotifiersInAddressOrderWhateverTheOrderOfAdding) {
    auto notifiers = make(6);
    auto inOrder = sorted(notifiers);
    // Indices into the address-sorted list: ascending, descending and mixed. Delivery in order of
    // adding would pass the first row and fail the other two.
    const std::vector<std::vector<int>> addOrders = {
            {0, 1, 2, 3, 4, 5}, {5, 4, 3, 2, 1, 0}, {3, 0, 5, 1, 4, 2}};
    for (const auto& order : addOrders) {
        // A new proxy per round. Adding again to a filled set would change nothing, and the later
        // orders would go untested.
        sp<VolumeManagerNotifierProxy> proxy = new VolumeManagerNotifierProxy();
        for (int i : order) proxy->addNotifier(weak(inOrder[i]));
        mJournal.clear();
        EXPECT_EQ(0, proxy->onEvent(1, 2));
        EXPECT_EQ(addressOrder(notifiers), mJournal.callers());
    }
}

TEST_F(FanOutTest, EachOperationPassesItsArgumentsUnchanged) {
    auto n = make(1);
    mProxy->addNotifier(weak(n[0]));
    sp<VolumeItf> volume = aVolume();
    mProxy->attach(volume);
    EXPECT_EQ(volume.get(), n[0]->lastVolume.get());
    // Without this, the check after detach could pass on the pointer left behind by attach.
    n[0]->lastVolume.clear();
    mProxy->detach(volume);
    EXPECT_EQ(volume.get(), n[0]->lastVolume.get());
    mProxy->onEvent(0xffffffffu, -1);
    // The smallest int next to the largest unsigned code above: a mix-up of signed and unsigned
    // would print another number than 4294967295 or -2147483648.
    mProxy->onEvent(0, INT32_MIN);
    auto entries = mJournal.entries();
    ASSERT_EQ(4u, entries.size());
    EXPECT_EQ("attach", entries[0].second);
    EXPECT_EQ("detach", entries[1].second);
    EXPECT_EQ("event 4294967295 -1", entries[2].second);
    EXPECT_EQ("event 0 -2147483648", entries[3].second);
}

TEST_F(FanOutTest, AddingTheSameNotifierTwiceKeepsOneEntry) {
    auto n = make(2);
    mProxy->addNotifier(weak(n[0]));
    // weak() builds a separate weak pointer for each call, so the set must recognise a duplicate
    // by the notifier it refers to.
    mProxy->addNotifier(weak(n[0]));
    EXPECT_EQ(1, mProxy->size());
    mProxy->onEvent(1, 1);
    EXPECT_EQ(std::vector<const void*>{n[0]->id()}, mJournal.callers());
}

TEST_F(FanOutTest, RemovingAnAbsentNotifierChangesNothing) {
    auto n = make(2);
    mProxy->addNotifier(weak(n[0]));
    mProxy->removeNotifier(weak(n[1]));
    // An empty weak pointer matches no entry and must be ignored like any other absent one.
    mProxy->removeNotifier(wp<VolumeManagerNotifierItf>());
    EXPECT_EQ(1, mProxy->size());
    mProxy->onEvent(1, 1);
    EXPECT_EQ(std::vector<const void*>{n[0]->id()}, mJournal.callers());
    mProxy->removeNotifier(weak(n[0]));
    EXPECT_EQ(0, mProxy->size());
}

TEST_F(FanOutTest, DeadEntriesAreSkippedButCountedUntilRemoved) {
    auto n = make(3, 4);
    std::vector<wp<VolumeManagerNotifierItf>> weakRefs;
    // Keeps the weak pointers, because no new one can be made from a notifier once it has been
    // destroyed, and the removal below needs one.
    for (auto& x : n) weakRefs.push_back(weak(x)), mProxy->addNotifier(weakRefs.back());
    const void* survivor = n[1]->id();
    n[0].clear();
    n[2].clear();
    // size() counts entries, not live notifiers: one is alive, three are counted.
    EXPECT_EQ(3, mProxy->size());
    EXPECT_EQ(4, mProxy->onEvent(1, 1));
    EXPECT_EQ(std::vector<const void*>{survivor}, mJournal.callers());
    // Removal works with a weak pointer to a destroyed notifier, so an owner can still take out
    // its entry after the object has gone.
    mProxy->removeNotifier(weakRefs[0]);
    EXPECT_EQ(2, mProxy->size());
}

TEST_F(FanOutTest, EmptyOrAllDeadSetsCallNothingAndReturnZero) {
    EXPECT_EQ(0, mProxy->onEvent(1, 1));
    EXPECT_EQ(0, mProxy->attach(aVolume()));
    // The result -9 differs from the 0 expected below, so a value taken from a notifier that
    // should be dead would show.
    auto n = make(2, -9);
    for (auto& x : n) mProxy->addNotifier(weak(x));
    n.clear();
    EXPECT_EQ(0, mProxy->onEvent(1, 1));
    EXPECT_EQ(0, mProxy->attach(aVolume()));
    EXPECT_EQ(0, mProxy->detach(aVolume()));
    EXPECT_TRUE(mJournal.callers().empty());
}

TEST_F(FanOutTest, TheLastCalledNotifierGivesTheResultAndFailuresDoNotStopDelivery) {
    auto pair = sorted(make(2));
    // Added in reverse, so that "last" can only mean last by address and not last added.
    mProxy->addNotifier(weak(pair[1]));
    mProxy->addNotifier(weak(pair[0]));
    struct Case {
        int first, second, expected;
    };
    // In the first row the failure -5 of the first notifier is lost behind the second one's 0: the
    // result does not tell a caller whether all deliveries succeeded.
    const Case cases[] = {{-5, 0, 0}, {0, -5, -5}, {7, -5, -5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        pair[0]->result = c.first;
        pair[1]->result = c.second;
        mJournal.clear();
        EXPECT_EQ(c.expected, mProxy->onEvent(1, 1));
        EXPECT_EQ(c.expected, mProxy->attach(aVolume()));
        EXPECT_EQ(c.expected, mProxy->detach(aVolume()));
        // Three operations times two notifiers makes six calls, whatever the first one returned.
        EXPECT_EQ(6u, mJournal.callers().size()) << "both are called every time";
    }
}

TEST_F(FanOutTest, TheResultIsTheLastLiveNotifiersEvenWhenLaterEntriesAreDead) {
    auto n = sorted(make(3));
    for (auto& x : n) mProxy->addNotifier(weak(x));
    // n[1] is the last live entry once n[2] is gone. A result of 0 would mean that the dead entry
    // after it had overwritten the -3.
    n[1]->result = -3;
    const std::vector<const void*> expectedCalls = {n[0]->id(), n[1]->id()};
    n[2].clear();
    EXPECT_EQ(-3, mProxy->onEvent(1, 1));
    EXPECT_EQ(expectedCalls, mJournal.callers());
}

TEST_F(FanOutTest, SizeLogsTheCountAtInfo) {
    auto n = make(2);
    for (auto& x : n) mProxy->addNotifier(weak(x));
    // Starts after the additions, so the single record expected below can only come from size().
    volume::test::LogCapture capture;
    EXPECT_EQ(2, mProxy->size());
    auto records = capture.records();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(ANDROID_LOG_INFO, records[0].priority);
    EXPECT_EQ("VolumeManagerNotifierProxy", records[0].tag);
    EXPECT_EQ("notifier size[2]", records[0].message);
}

TEST_F(FanOutTest, AFanOutAllocatesNothing) {
    // Notifiers that only count, so that nothing but the fan-out itself could allocate.
    struct Counting : public virtual VolumeManagerNotifierItf {
        // The comma expressions in the overrides below count the call and return 0. Nothing is
        // journalled here, since a journal entry would allocate its text.
        std::atomic<int> calls{0};
        int attach(const sp<VolumeItf>&) override { return ++calls, 0; }
        int detach(const sp<VolumeItf>&) override { return ++calls, 0; }
        int onEvent(unsigned int, int) override { return ++calls, 0; }
    };
    std::vector<sp<Counting>> live;
    for (int i = 0; i < 16; ++i) {
        live.push_back(new Counting());
        mProxy->addNotifier(wp<VolumeManagerNotifierItf>(sp<VolumeManagerNotifierItf>(live[i])));
    }
    {
        // Leaves scope at once, which puts a dead entry in the set: skipping one must be free of
        // allocations too.
        sp<Counting> dead = new Counting();
        mProxy->addNotifier(wp<VolumeManagerNotifierItf>(sp<VolumeManagerNotifierItf>(dead)));
    }
    sp<VolumeItf> volume = aVolume();
    // Everything the loop needs, the volume included, exists before the count is taken.
    const long before = gAllocations.load();
    tCountAllocations = true;
    for (int i = 0; i < 100; ++i) {
        mProxy->onEvent(1, i);
        mProxy->attach(volume);
        mProxy->detach(volume);
    }
    // Switched off before the checks, because the test framework may allocate while evaluating
    // them.
    tCountAllocations = false;
    EXPECT_EQ(before, gAllocations.load());
    // 100 rounds of three operations, proof that the fan-outs really reached the notifiers while
    // being counted.
    EXPECT_EQ(300, live[0]->calls.load());
}

// --- Changes to the set from inside a notifier while an event is delivered ---

TEST_F(FanOutTest, ANotifierMayRemoveItselfFromInsideItsHandler) {
    auto n = sorted(make(3));
    for (auto& x : n) mProxy->addNotifier(weak(x));
    sp<RecordingNotifier> self = n[1];
    // Captures a weak pointer, since the action is stored in the notifier itself: a strong one
    // would form a cycle and the notifier would never be freed.
    self->action = [this, w = weak(self)] { mProxy->removeNotifier(w); };
    // The handler changes the set while the fan-out is walking it. This can finish only if the
    // set's lock is free during the call and the walk survives the loss of its current entry.
    runBounded([&] { mProxy->onEvent(1, 1); });
    EXPECT_EQ(addressOrder(n), mJournal.callers()) << "the others still get the event";
    EXPECT_EQ(2, mProxy->size());
    mJournal.clear();
    runBounded([&] { mProxy->onEvent(2, 2); });
    // The second event confirms that the removal lasted: the notifier in the middle is no longer
    // called.
    EXPECT_EQ(std::vector<const void*>({n[0]->id(), n[2]->id()}), mJournal.callers());
}

TEST_F(FanOutTest, ANotifierThatReAddsItselfIsStillCalledOncePerEvent) {
    auto n = sorted(make(2));
    for (auto& x : n) mProxy->addNotifier(weak(x));
    // The new entry has the same address as the old one, so it sorts at the cursor and not after
    // it. Had it counted as later, the handler would be called and re-added without end.
    n[0]->action = [this, w = weak(n[0])] {
        mProxy->removeNotifier(w);
        mProxy->addNotifier(w);
    };
    runBounded([&] { mProxy->onEvent(1, 1); });
    EXPECT_EQ(addressOrder(n), mJournal.callers());
}

TEST_F(FanOutTest, AnEntryRemovedBeforeTheFanOutReachesItIsNotCalled) {
    auto n = sorted(make(3));
    for (auto& x : n) mProxy->addNotifier(weak(x));
    // n[2] is still alive when its entry goes, so its absence from the journal is due to the
    // removal and not to a dead reference.
    n[0]->action = [this, w = weak(n[2])] { mProxy->removeNotifier(w); };
    runBounded([&] { mProxy->onEvent(1, 1); });
    EXPECT_EQ(std::vector<const void*>({n[0]->id(), n[1]->id()}), mJournal.callers());
}

TEST_F(FanOutTest, AnEntryAddedDuringAFanOutGetsTheEventOnlyIfItSortsAfterTheCursor) {
    auto n = sorted(make(3));
    // The middle one registers the other two while it handles the event.
    mProxy->addNotifier(weak(n[1]));
    // `early` sorts before the notifier now being called and misses this event; `late` sorts after
    // it and is still reached. With the middle one at the cursor, the calls are n[1], then n[2].
    n[1]->action = [this, early = weak(n[0]), late = weak(n[2])] {
        mProxy->addNotifier(early);
        mProxy->addNotifier(late);
    };
    runBounded([&] { mProxy->onEvent(1, 1); });
    EXPECT_EQ(std::vector<const void*>({n[1]->id(), n[2]->id()}), mJournal.callers());
    // Stops further additions, so the second event shows a settled set in which all three are
    // called.
    n[1]->action = nullptr;
    mJournal.clear();
    runBounded([&] { mProxy->onEvent(2, 2); });
    EXPECT_EQ(addressOrder(n), mJournal.callers());
}

TEST_F(FanOutTest, ANotifierReleasedInsideAFanOutMayTouchTheSetFromItsDestructor) {
    // A notifier whose last strong reference is the fan-out's own: its destructor runs when the
    // fan-out lets go of it, and removes its entry.
    struct SelfRemoving : public RecordingNotifier {
        SelfRemoving(Journal* j, VolumeManagerNotifierProxy* p) : RecordingNotifier(j), proxy(p) {}
        // Uses the weak pointer stored earlier, because no strong reference to an object already
        // being destroyed may be taken. If the fan-out released its reference while holding the
        // set's lock, this call would wait for that same lock.
        ~SelfRemoving() override { proxy->removeNotifier(self); }
        VolumeManagerNotifierProxy* proxy;
        wp<VolumeManagerNotifierItf> self;
    };
    auto others = make(2);
    for (auto& x : others) mProxy->addNotifier(weak(x));
    sp<SelfRemoving> doomed = new SelfRemoving(&mJournal, mProxy.get());
    // Set after construction: a strong pointer made and dropped inside the constructor could take
    // the count back to zero and delete the half-built object.
    doomed->self = wp<VolumeManagerNotifierItf>(sp<VolumeManagerNotifierItf>(doomed));
    mProxy->addNotifier(doomed->self);
    // The notifier drops the test's reference from inside its own call.
    doomed->action = [&doomed] { doomed.clear(); };
    runBounded([&] { mProxy->onEvent(1, 1); });
    EXPECT_EQ(nullptr, doomed.get());
    // Three entries were added and the destructor removed its own, which leaves the two others.
    EXPECT_EQ(2, mProxy->size());
    EXPECT_EQ(3u, mJournal.callers().size());
}

// A handler that reports an event through the same proxy (directly, or as the service code that
// a remote client's nested call reaches on the delivering thread) would wait for ever for the
// delivery lock its own thread holds. Each operation is refused instead, and delivery goes on.
TEST_F(FanOutTest, AFanOutStartedAgainOnItsDeliveringThreadIsRefusedAndDeliveryGoesOn) {
    const sp<VolumeItf> volume = aVolume();
    // The operations to be tried from inside a handler, each taking the proxy as argument so that
    // it can be aimed at the busy proxy and at an idle one.
    const std::vector<std::pair<const char*, std::function<int(VolumeManagerNotifierProxy*)>>>
            nested = {
                    {"attach", [&](VolumeManagerNotifierProxy* p) { return p->attach(volume); }},
                    {"detach", [&](VolumeManagerNotifierProxy* p) { return p->detach(volume); }},
                    {"onEvent", [](VolumeManagerNotifierProxy* p) { return p->onEvent(9, 9); }},
            };
    auto n = sorted(make(2, 7));
    for (auto& x : n) mProxy->addNotifier(weak(x));
    // Another proxy's fan-out from the same handler is not a re-entry: it is delivered.
    sp<VolumeManagerNotifierProxy> other = new VolumeManagerNotifierProxy();
    auto elsewhere = make(1, 5);
    other->addNotifier(weak(elsewhere[0]));
    for (const auto& [name, call] : nested) {
        SCOPED_TRACE(name);
        mJournal.clear();
        int refused = 0, delivered = 0;
        // Copies `call` into the lambda, because C++17 does not allow a structured binding to be
        // captured by reference.
        n[0]->action = [&, call = call] {
            refused = call(mProxy.get());
            delivered = call(other.get());
        };
        volume::test::LogCapture capture;
        int result = 0;
        runBounded([&] { result = mProxy->onEvent(1, 1); });
        EXPECT_EQ(VolumeManagerNotifierProxy::kReenteredFanOut, refused);
        EXPECT_EQ(5, delivered);
        EXPECT_EQ(7, result) << "the outer fan-out completes with the last notifier's result";
        // n[0] is recorded before its action runs, the refused call leaves no entry, then the
        // other proxy's notifier is reached, and n[1] follows when the outer fan-out continues.
        EXPECT_EQ(std::vector<const void*>({n[0]->id(), elsewhere[0]->id(), n[1]->id()}),
                  mJournal.callers())
                << "the refused call reached nobody; the other proxy's did";
        const auto refusals = capture.find("event not delivered");
        // One error per refused operation. The call on the other proxy must not log one, so a
        // guard that ignored which proxy is busy would fail here as well as above.
        ASSERT_EQ(1u, refusals.size());
        EXPECT_EQ(ANDROID_LOG_ERROR, refusals[0].priority);
        EXPECT_EQ("VolumeManagerNotifierProxy", refusals[0].tag);
    }
    // The action refers to `refused` and `delivered` of the last round, which no longer exist, so
    // it has to go before the next event.
    n[0]->action = nullptr;
    mJournal.clear();
    runBounded([&] { EXPECT_EQ(7, mProxy->onEvent(2, 2)); });
    EXPECT_EQ(addressOrder(n), mJournal.callers()) << "the delivery lock was let go";
}

TEST_F(FanOutTest, RegistrationsDoNotWaitForAFanOutInProgress) {
    auto n = make(1);
    mProxy->addNotifier(weak(n[0]));
    std::mutex mutex;
    std::condition_variable changed;
    bool inHandler = false, release = false;
    n[0]->action = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        inHandler = true;
        changed.notify_all();
        // Releases the mutex while waiting, so the test thread can set `release`. The handler, and
        // with it the fan-out, stays in progress until then or until the bound passes.
        changed.wait_for(lock, kBound, [&] { return release; });
    };
    std::thread delivering([&] { mProxy->onEvent(1, 1); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers the case where the handler has signalled before this wait begins.
        ASSERT_TRUE(changed.wait_for(lock, kBound, [&] { return inHandler; }));
    }
    // While the handler blocks, another thread changes the set.
    auto more = make(2);
    runBounded([&] {
        mProxy->addNotifier(weak(more[0]));
        mProxy->addNotifier(weak(more[1]));
        mProxy->removeNotifier(weak(more[0]));
        // One entry at the start, two added and one removed, all while the first handler is still
        // blocked.
        EXPECT_EQ(2, mProxy->size());
    });
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
        changed.notify_all();
    }
    delivering.join();
}

TEST_F(FanOutTest, ConcurrentFanOutsDeliverOneEventAtATime) {
    auto n = make(4);
    for (auto& x : n) mProxy->addNotifier(weak(x));
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    for (auto& x : n) {
        x->action = [&] {
            // fetch_add returns the previous value, so anything but 0 means that another handler
            // was running at that moment.
            if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
            // Gives other threads a chance to run while this handler is inside, which makes an
            // overlap more likely to show.
            std::this_thread::yield();
            inside.fetch_sub(1);
        };
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) mProxy->onEvent(static_cast<unsigned int>(t), i);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(0, overlaps.load());
    // Each event's four deliveries come one after the other, never interleaved with another's.
    auto entries = mJournal.entries();
    // Four notifiers times four threads times 200 events gives 3200 calls: none lost and none made
    // twice.
    ASSERT_EQ(4u * 4u * 200u, entries.size());
    // The text holds the thread number and the loop counter, so it is unique to one event. Four
    // equal texts in a row mean that an event reached all four notifiers before the next one
    // began.
    for (size_t i = 0; i < entries.size(); i += 4) {
        for (size_t k = 1; k < 4; ++k) EXPECT_EQ(entries[i].second, entries[i + k].second);
    }
}

}  // namespace
}  // namespace volume
