/*
 * Reads the clock picked by a small index and returns its time as one nanosecond count.
 */
#include <utils/Timers.h>

#include <time.h>

nsecs_t systemTime(int clock) {
    static const clockid_t kClocks[] = {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_PROCESS_CPUTIME_ID,
                                        CLOCK_THREAD_CPUTIME_ID, CLOCK_BOOTTIME};
    const clockid_t id =
            (clock >= 0 && clock < static_cast<int>(sizeof(kClocks) / sizeof(kClocks[0])))
                    ? kClocks[clock]
                    : CLOCK_MONOTONIC;
    struct timespec t = {};
    clock_gettime(id, &t);
    // Widened before multiplying, because the product would overflow a 32-bit time_t.
    return static_cast<nsecs_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}
