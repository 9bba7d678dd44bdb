#include <utils/Mutex.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <android-base/thread_annotations.h>
#include <utils/Condition.h>
#include <utils/Timers.h>

using android::AutoMutex;
using android::Condition;
using android::Mutex;
using android::NO_ERROR;
using android::status_t;
using android::TIMED_OUT;

namespace {

// A counter and a flag guarded by one lock, as the library's classes guard their state; the
// clang build checks these annotations at compile time.
class Guarded {
public:
    void increment() {
        Mutex::Autolock lock(mLock);
        ++mCount;
    }
    int count() {
        AutoMutex lock(mLock);
        return mCount;
    }
    void setReady() {
        {
            Mutex::Autolock lock(mLock);
            mReady = true;
        }
        mChanged.broadcast();
    }
    // Waits up to `timeout` for setReady(); returns whether it happened.
    bool waitReady(nsecs_t timeout) {
        Mutex::Autolock lock(mLock);
        const nsecs_t deadline = systemTime() + timeout;
        while (!mReady) {
            const nsecs_t left = deadline - systemTime();
            if (left <= 0 || mChanged.waitRelative(mLock, left) == TIMED_OUT) return mReady;
        }
        return true;
    }

private:
    Mutex mLock;
    Condition mChanged;
    int mCount GUARDED_BY(mLock) = 0;
    bool mReady GUARDED_BY(mLock) = false;
};

}  // namespace

TEST(Mutex, AutolockExcludesOtherThreads) {
    Guarded guarded;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) guarded.increment();
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(guarded.count(), 40000);
}

namespace {

// Tries to take `mutex` on this thread and gives it back when that worked. The analysis cannot
// follow a lock whose result is only reported.
status_t tryLockOnThisThread(Mutex& mutex) NO_THREAD_SAFETY_ANALYSIS {
    const status_t result = mutex.tryLock();
    if (result == NO_ERROR) mutex.unlock();
    return result;
}

// Takes `mutex` waiting at most `timeout` and gives it back when that worked.
status_t timedLockAndUnlock(Mutex& mutex, nsecs_t timeout) NO_THREAD_SAFETY_ANALYSIS {
    const status_t result = mutex.timedLock(timeout);
    if (result == NO_ERROR) mutex.unlock();
    return result;
}

// As timedLockAndUnlock, on another thread.
status_t lockOnAnotherThread(Mutex& mutex, nsecs_t timeout) {
    status_t result = NO_ERROR;
    std::thread([&] { result = timedLockAndUnlock(mutex, timeout); }).join();
    return result;
}

}  // namespace

TEST(Mutex, IsNotRecursiveAndExcludesOtherThreadsWhileHeld) {
    Mutex mutex("test");
    {
        Mutex::Autolock hold(mutex);
        EXPECT_NE(tryLockOnThisThread(mutex), NO_ERROR);  // held by this very thread: no recursion
        EXPECT_EQ(lockOnAnotherThread(mutex, ms2ns(1)), TIMED_OUT);
    }
    EXPECT_EQ(tryLockOnThisThread(mutex), NO_ERROR);
    EXPECT_EQ(lockOnAnotherThread(mutex, s2ns(10)), NO_ERROR);
}

TEST(Condition, SignalWakesAWaiterAndWaitRelativeTimesOut) {
    Guarded guarded;
    EXPECT_FALSE(guarded.waitReady(ms2ns(5)));  // nobody sets it: times out

    std::atomic<bool> woke{false};
    std::thread waiter([&] { woke = guarded.waitReady(s2ns(30)); });
    guarded.setReady();
    waiter.join();
    EXPECT_TRUE(woke.load());
}
