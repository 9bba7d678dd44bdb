#pragma once

#include <pthread.h>

#include <android-base/thread_annotations.h>
#include <utils/Errors.h>
#include <utils/Mutex.h>
#include <utils/Timers.h>

namespace android {

// A condition variable over a Mutex, timed on CLOCK_MONOTONIC. Waits may wake spuriously: wait
// in a loop on the condition itself. Safe to use from any thread.
class Condition {
public:
    enum {
        PRIVATE = 0,
        SHARED = 1,
    };
    enum WakeUpType { WAKE_UP_ONE = 0, WAKE_UP_ALL = 1 };

    Condition();
    explicit Condition(int type);
    ~Condition();

    // Releases `mutex` while waiting, holds it again on return. NO_ERROR.
    status_t wait(Mutex& mutex) REQUIRES(mutex);
    // As wait(), for at most `reltime` nanoseconds: NO_ERROR when woken, TIMED_OUT otherwise.
    status_t waitRelative(Mutex& mutex, nsecs_t reltime) REQUIRES(mutex);
    void signal();
    void signal(WakeUpType type) {
        if (type == WAKE_UP_ONE) {
            signal();
        } else {
            broadcast();
        }
    }
    void broadcast();

private:
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    pthread_cond_t mCond;
};

}  // namespace android
