#pragma once

#include <pthread.h>
#include <stdint.h>

#include <android-base/thread_annotations.h>
#include <utils/Errors.h>
#include <utils/Timers.h>

namespace android {

class Condition;

// A plain pthread mutex with default (non-recursive) attributes. The thread that locked it
// unlocks it; locking it again on the same thread deadlocks. Annotated for clang's thread-safety
// analysis: guard fields with GUARDED_BY(mLock) and hold it through Autolock.
class CAPABILITY("mutex") Mutex {
public:
    enum {
        PRIVATE = 0,  // only this process's threads use it
        SHARED = 1,   // it lives in memory shared between processes
    };

    Mutex();
    explicit Mutex(const char* name);
    explicit Mutex(int type, const char* name = nullptr);
    ~Mutex();

    // Blocks until the mutex is this thread's. Returns NO_ERROR (or a negated errno for a broken
    // mutex).
    status_t lock() ACQUIRE();
    void unlock() RELEASE();
    // Takes the mutex when it is free: NO_ERROR when taken, otherwise a negative status (and the
    // mutex is not held).
    [[nodiscard]] status_t tryLock() TRY_ACQUIRE(0);
    // As lock(), giving up after `timeoutNs` (measured on the wall clock): NO_ERROR or TIMED_OUT.
    [[nodiscard]] status_t timedLock(nsecs_t timeoutNs) TRY_ACQUIRE(0);

    // Holds a Mutex for the lifetime of the Autolock.
    class SCOPED_CAPABILITY Autolock {
    public:
        // The pthread calls themselves (lock() and unlock() do no more), inline: a scoped lock
        // is the common case and sits on every call path of the transport.
        explicit Autolock(Mutex& mutex) ACQUIRE(mutex) NO_THREAD_SAFETY_ANALYSIS : mLock(mutex) {
            pthread_mutex_lock(&mLock.mMutex);
        }
        explicit Autolock(Mutex* mutex) ACQUIRE(mutex) NO_THREAD_SAFETY_ANALYSIS : mLock(*mutex) {
            pthread_mutex_lock(&mLock.mMutex);
        }
        ~Autolock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { pthread_mutex_unlock(&mLock.mMutex); }

    private:
        Autolock(const Autolock&) = delete;
        Autolock& operator=(const Autolock&) = delete;

        Mutex& mLock;
    };

private:
    friend class Condition;

    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    pthread_mutex_t mMutex;
};

typedef Mutex::Autolock AutoMutex;

}  // namespace android
