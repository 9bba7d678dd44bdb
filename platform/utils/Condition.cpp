/*
 * Wraps a pthread condition variable whose timed waits follow the monotonic clock, so setting the
 * wall clock does not stretch them. Waits return negated pthread codes, 0 for success.
 */
#include <utils/Condition.h>

#include <time.h>

namespace android {

Condition::Condition() : Condition(PRIVATE) {}

Condition::Condition(int type) {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    if (type == SHARED) pthread_condattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_cond_init(&mCond, &attributes);
    pthread_condattr_destroy(&attributes);
}

Condition::~Condition() {
    pthread_cond_destroy(&mCond);
}

status_t Condition::wait(Mutex& mutex) {
    return -pthread_cond_wait(&mCond, &mutex.mMutex);
}

status_t Condition::waitRelative(Mutex& mutex, nsecs_t reltime) {
    if (reltime < 0) reltime = 0;
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // The carry keeps tv_nsec below one second: a clock at 0.7 s plus 1.5 s gives 1.2 s here, so
    // tv_sec grows by 2 and tv_nsec becomes 200000000.
    const nsecs_t nsec = deadline.tv_nsec + reltime % 1000000000;
    deadline.tv_sec += static_cast<time_t>(reltime / 1000000000 + nsec / 1000000000);
    deadline.tv_nsec = static_cast<long>(nsec % 1000000000);
    return -pthread_cond_timedwait(&mCond, &mutex.mMutex, &deadline);
}

void Condition::signal() {
    pthread_cond_signal(&mCond);
}

void Condition::broadcast() {
    pthread_cond_broadcast(&mCond);
}

}  // namespace android
