// The transport's futex lock: mutual exclusion under contention, waking the threads that sleep on
// it, and waiting on it with condition_variable_any as the session does.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../platform/binder/rpc/FutexLock.h"

using android::rpc::FutexLock;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kBound = std::chrono::seconds(20);

// Waits, with a bound, until `done` holds.
template <typename Done>
bool waitFor(Done done) {
    const auto deadline = Clock::now() + kBound;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// Joins `threads` when `finished` reaches their number within the bound; otherwise (a thread
// asleep for good) leaves them, and returns false.
bool joinWithin(std::vector<std::thread>* threads, const std::atomic<int>& finished) {
    const int count = static_cast<int>(threads->size());
    const bool all = waitFor([&] { return finished.load() == count; });
    for (std::thread& thread : *threads) {
        if (all) {
            thread.join();
        } else {
            thread.detach();
        }
    }
    return all;
}

TEST(TransportFutexLock, OneHolderAtATimeAndNoIncrementLost) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    struct Shared {
        FutexLock lock;
        int count = 0;  // guarded by lock
        std::atomic<bool> inside{false};
        std::atomic<int> overlaps{0};
        std::atomic<int> finished{0};
    };
    // Shared with the threads, which outlive the test body if one never wakes.
    auto shared = std::make_shared<Shared>();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([shared] {
            for (int i = 0; i < kRounds; ++i) {
                FutexLock::Autolock hold(shared->lock);
                if (shared->inside.exchange(true)) ++shared->overlaps;
                ++shared->count;
                shared->inside.store(false);
            }
            ++shared->finished;
        });
    }
    ASSERT_TRUE(joinWithin(&threads, shared->finished)) << "a thread never got the lock";
    EXPECT_EQ(shared->overlaps.load(), 0);
    FutexLock::Autolock hold(shared->lock);
    EXPECT_EQ(shared->count, kThreads * kRounds);
}

// Threads that find the lock held go to sleep in the kernel; each release must wake one, so every
// one of them gets the lock in turn. A lost wake leaves a thread asleep for good.
TEST(TransportFutexLock, EveryWaiterGetsTheLockOnceItIsReleased) {
    constexpr int kWaiters = 6;
    struct Shared {
        FutexLock lock;
        std::atomic<int> started{0};
        std::atomic<int> finished{0};
        int holders = 0;  // guarded by lock
    };
    // Shared with the waiters, which outlive the test body if one never wakes.
    auto shared = std::make_shared<Shared>();
    shared->lock.lock();
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([shared] {
            ++shared->started;
            shared->lock.lock();
            ++shared->holders;
            shared->lock.unlock();
            ++shared->finished;
        });
    }
    const bool allStarted = waitFor([&] { return shared->started.load() == kWaiters; });
    const int finishedWhileHeld = shared->finished.load();
    shared->lock.unlock();
    EXPECT_TRUE(allStarted);
    EXPECT_EQ(finishedWhileHeld, 0);  // nobody got past the held lock
    ASSERT_TRUE(joinWithin(&waiters, shared->finished))
            << shared->finished.load() << " of " << kWaiters << " got the lock";
    FutexLock::Autolock hold(shared->lock);
    EXPECT_EQ(shared->holders, kWaiters);
}

TEST(TransportFutexLock, ConditionWaitReleasesTheLockAndHoldsItAgainOnReturn) {
    FutexLock lock;
    std::condition_variable_any changed;
    bool ready = false;  // guarded by lock
    bool sawReady = false;
    std::atomic<bool> waiting{false};
    std::thread waiter([&] {
        FutexLock::Autolock hold(lock);
        waiting.store(true);
        sawReady = changed.wait_for(lock, kBound, [&] { return ready; });
        // Held again here: the notifier's write is visible and nobody else is inside.
        ready = false;
    });
    ASSERT_TRUE(waitFor([&] { return waiting.load(); }));
    {
        // Taken only once the waiter is inside wait_for: it released the lock.
        FutexLock::Autolock hold(lock);
        ready = true;
        changed.notify_one();
    }
    waiter.join();
    EXPECT_TRUE(sawReady);
    FutexLock::Autolock hold(lock);
    EXPECT_FALSE(ready);
}

}  // namespace
