#include <utils/Mutex.h>

#include <errno.h>
#include <time.h>

namespace android {

Mutex::Mutex() : Mutex(PRIVATE, nullptr) {}

Mutex::Mutex(const char* name) : Mutex(PRIVATE, name) {}

Mutex::Mutex(int type, const char* /*name*/) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    if (type == SHARED) pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutex_init(&mMutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

Mutex::~Mutex() {
    pthread_mutex_destroy(&mMutex);
}

// The bodies below are the lock itself, which the analysis cannot look into.
status_t Mutex::lock() NO_THREAD_SAFETY_ANALYSIS {
    return -pthread_mutex_lock(&mMutex);
}

void Mutex::unlock() NO_THREAD_SAFETY_ANALYSIS {
    pthread_mutex_unlock(&mMutex);
}

status_t Mutex::tryLock() NO_THREAD_SAFETY_ANALYSIS {
    return -pthread_mutex_trylock(&mMutex);
}

status_t Mutex::timedLock(nsecs_t timeoutNs) NO_THREAD_SAFETY_ANALYSIS {
    if (timeoutNs < 0) timeoutNs = 0;
    struct timespec deadline;
    // pthread_mutex_timedlock measures on CLOCK_REALTIME (its monotonic variant is unknown to
    // the thread sanitizer), so a jump of the wall clock stretches or shortens the wait.
    clock_gettime(CLOCK_REALTIME, &deadline);
    const nsecs_t end = deadline.tv_nsec + timeoutNs % 1000000000;
    deadline.tv_sec += static_cast<time_t>(timeoutNs / 1000000000 + end / 1000000000);
    deadline.tv_nsec = static_cast<long>(end % 1000000000);
    return -pthread_mutex_timedlock(&mMutex, &deadline);
}

}  // namespace android
