#pragma once

// Logging macros over <android/log.h>. Define LOG_TAG before including this header to name the
// file's messages; define LOG_NDEBUG to 0 to keep ALOGV, LOG_FATAL_IF and ALOG_ASSERT in a release
// (NDEBUG) build. LOG_ALWAYS_FATAL and LOG_ALWAYS_FATAL_IF are active in every build.

#include <android/log.h>

#ifndef LOG_TAG
#define LOG_TAG nullptr
#endif

#ifndef LOG_NDEBUG
#ifdef NDEBUG
#define LOG_NDEBUG 1
#else
#define LOG_NDEBUG 0
#endif
#endif

#ifndef __predict_false
#define __predict_false(exp) __builtin_expect((exp) != 0, 0)
#endif

// __android_log_assert's format argument from a macro's optional message arguments: the first
// argument when there is one, otherwise null ("Assertion failed: <cond>"), followed by the rest.
#define __android_log_fmt_or_null(dummy, fmt, ...) fmt
#define __android_log_rest_args(first, ...) , ##__VA_ARGS__
#define android_printAssert(cond, tag, ...)                                   \
    __android_log_assert(cond, tag,                                           \
                         __android_log_fmt_or_null(0, ##__VA_ARGS__, nullptr) \
                                 __android_log_rest_args(__VA_ARGS__))

#define ALOG(priority, tag, ...) __android_log_print(ANDROID_##priority, tag, __VA_ARGS__)

#if LOG_NDEBUG
// Compiled out, but the arguments are still checked.
#define ALOGV(...)                                                                 \
    do {                                                                           \
        if (false) __android_log_print(ANDROID_LOG_VERBOSE, LOG_TAG, __VA_ARGS__); \
    } while (0)
#else
#define ALOGV(...) ((void)__android_log_print(ANDROID_LOG_VERBOSE, LOG_TAG, __VA_ARGS__))
#endif
#define ALOGD(...) ((void)__android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, __VA_ARGS__))
#define ALOGI(...) ((void)__android_log_print(ANDROID_LOG_INFO, LOG_TAG, __VA_ARGS__))
#define ALOGW(...) ((void)__android_log_print(ANDROID_LOG_WARN, LOG_TAG, __VA_ARGS__))
#define ALOGE(...) ((void)__android_log_print(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__))

#define ALOGV_IF(cond, ...) ((__predict_false(cond)) ? (ALOGV(__VA_ARGS__), (void)0) : (void)0)
#define ALOGD_IF(cond, ...) ((__predict_false(cond)) ? (ALOGD(__VA_ARGS__), (void)0) : (void)0)
#define ALOGI_IF(cond, ...) ((__predict_false(cond)) ? (ALOGI(__VA_ARGS__), (void)0) : (void)0)
#define ALOGW_IF(cond, ...) ((__predict_false(cond)) ? (ALOGW(__VA_ARGS__), (void)0) : (void)0)
#define ALOGE_IF(cond, ...) ((__predict_false(cond)) ? (ALOGE(__VA_ARGS__), (void)0) : (void)0)

// Ends the process through __android_log_assert with the condition's text "#cond" and the
// message (optional, printf-style). Active in every build.
#define LOG_ALWAYS_FATAL_IF(cond, ...) \
    ((__predict_false(cond)) ? android_printAssert(#cond, LOG_TAG, ##__VA_ARGS__) : (void)0)
#define LOG_ALWAYS_FATAL(...) android_printAssert(nullptr, LOG_TAG, ##__VA_ARGS__)

#if LOG_NDEBUG
#define LOG_FATAL_IF(cond, ...) ((void)0)
#define LOG_FATAL(...) ((void)0)
#else
#define LOG_FATAL_IF(cond, ...) LOG_ALWAYS_FATAL_IF(cond, ##__VA_ARGS__)
#define LOG_FATAL(...) LOG_ALWAYS_FATAL(__VA_ARGS__)
#endif

// Checks `cond` in debug builds: ends the process when it is false.
#define ALOG_ASSERT(cond, ...) LOG_FATAL_IF(!(cond), ##__VA_ARGS__)
