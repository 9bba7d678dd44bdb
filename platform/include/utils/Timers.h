#pragma once

#include <stdint.h>

// Nanosecond times and durations.
typedef int64_t nsecs_t;

enum {
    SYSTEM_TIME_REALTIME = 0,   // wall clock
    SYSTEM_TIME_MONOTONIC = 1,  // since an arbitrary start, never jumps
    SYSTEM_TIME_PROCESS = 2,    // CPU time of this process
    SYSTEM_TIME_THREAD = 3,     // CPU time of this thread
    SYSTEM_TIME_BOOTTIME = 4,   // monotonic, counting suspend
};

// The current time of `clock` (a SYSTEM_TIME_ value) in nanoseconds.
nsecs_t systemTime(int clock = SYSTEM_TIME_MONOTONIC);

constexpr nsecs_t seconds_to_nanoseconds(nsecs_t secs) {
    return secs * 1000000000;
}
constexpr nsecs_t milliseconds_to_nanoseconds(nsecs_t msecs) {
    return msecs * 1000000;
}
constexpr nsecs_t microseconds_to_nanoseconds(nsecs_t usecs) {
    return usecs * 1000;
}
constexpr nsecs_t nanoseconds_to_seconds(nsecs_t nsecs) {
    return nsecs / 1000000000;
}
constexpr nsecs_t nanoseconds_to_milliseconds(nsecs_t nsecs) {
    return nsecs / 1000000;
}
constexpr nsecs_t nanoseconds_to_microseconds(nsecs_t nsecs) {
    return nsecs / 1000;
}
constexpr nsecs_t s2ns(nsecs_t v) {
    return seconds_to_nanoseconds(v);
}
constexpr nsecs_t ms2ns(nsecs_t v) {
    return milliseconds_to_nanoseconds(v);
}
constexpr nsecs_t us2ns(nsecs_t v) {
    return microseconds_to_nanoseconds(v);
}
constexpr nsecs_t ns2s(nsecs_t v) {
    return nanoseconds_to_seconds(v);
}
constexpr nsecs_t ns2ms(nsecs_t v) {
    return nanoseconds_to_milliseconds(v);
}
constexpr nsecs_t ns2us(nsecs_t v) {
    return nanoseconds_to_microseconds(v);
}
