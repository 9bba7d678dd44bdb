#pragma once

// A non-recursive mutual-exclusion lock for the locks that every call takes: a channel's write
// lock and a session's table lock. Uncontended, locking is one compare-and-swap and unlocking
// one exchange, both inline (a pthread mutex costs a call and some fifty instructions more per
// lock and unlock, taken three times per call on the calling side). A contended lock sleeps in
// the kernel (futex), never spins, so it may be held across a blocking write.
//
// Threading: any thread may lock; the thread that locked unlocks. Not for memory shared between
// processes. Annotated for clang's thread-safety analysis like Mutex. Works with
// std::condition_variable_any (it has lock() and unlock()).

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include <android-base/thread_annotations.h>

namespace android::rpc {

class CAPABILITY("mutex") FutexLock {
public:
    FutexLock() = default;
    FutexLock(const FutexLock&) = delete;
    FutexLock& operator=(const FutexLock&) = delete;

    void lock() ACQUIRE() {
        int expected = kFree;
        if (!mState.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
            lockContended();
        }
    }
    void unlock() RELEASE() {
        if (mState.exchange(kFree, std::memory_order_release) == kContended) wakeOne();
    }

    // Holds a FutexLock for the lifetime of the Autolock.
    class SCOPED_CAPABILITY Autolock {
    public:
        explicit Autolock(FutexLock& lock) ACQUIRE(lock) : mLock(lock) { mLock.lock(); }
        ~Autolock() RELEASE() { mLock.unlock(); }
        Autolock(const Autolock&) = delete;
        Autolock& operator=(const Autolock&) = delete;

    private:
        FutexLock& mLock;
    };

private:
    // kContended: locked, and a thread may be asleep waiting for it (unlock must wake one).
    enum : int { kFree = 0, kLocked = 1, kContended = 2 };

    // Out of line: the path that sleeps. A thread that takes the lock here leaves it marked
    // kContended, since others may still sleep on it; the cost is one needless wake at worst.
    __attribute__((noinline)) void lockContended() {
        while (mState.exchange(kContended, std::memory_order_acquire) != kFree) {
            syscall(SYS_futex, reinterpret_cast<int*>(&mState), FUTEX_WAIT_PRIVATE, kContended,
                    nullptr, nullptr, 0);
        }
    }
    __attribute__((noinline)) void wakeOne() {
        syscall(SYS_futex, reinterpret_cast<int*>(&mState), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
                0);
    }

    std::atomic<int> mState{kFree};
    static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
                  "the futex word is the atomic itself");
};

}  // namespace android::rpc
