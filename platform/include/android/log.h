#pragma once

// The platform's C logging interface. Safe to call from any thread; a logger installed with
// __android_log_set_logger may be swapped while other threads log.

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum android_LogPriority {
    ANDROID_LOG_UNKNOWN = 0,
    ANDROID_LOG_DEFAULT,  // only for __android_log_set_minimum_priority: the default minimum
    ANDROID_LOG_VERBOSE,
    ANDROID_LOG_DEBUG,
    ANDROID_LOG_INFO,
    ANDROID_LOG_WARN,
    ANDROID_LOG_ERROR,
    ANDROID_LOG_FATAL,
    ANDROID_LOG_SILENT,  // only for __android_log_set_minimum_priority: log nothing
} android_LogPriority;

typedef enum log_id {
    LOG_ID_MIN = 0,
    LOG_ID_MAIN = 0,
    LOG_ID_RADIO = 1,
    LOG_ID_EVENTS = 2,
    LOG_ID_SYSTEM = 3,
    LOG_ID_CRASH = 4,
    LOG_ID_STATS = 5,
    LOG_ID_SECURITY = 6,
    LOG_ID_KERNEL = 7,
    LOG_ID_MAX,
    LOG_ID_DEFAULT = 0x7FFFFFFF
} log_id_t;

// Writes `text` at priority `prio` under `tag` (null: the program's name). Text beyond 1023 bytes
// is cut; a null `text` logs an empty message. Returns 1 when the message was handed to the
// logger, 0 when it was below the minimum priority. Every priority is accepted: one outside
// VERBOSE..FATAL is shown with the letter '?'.
int __android_log_write(int prio, const char* tag, const char* text);

// Formats like printf, then as __android_log_write.
int __android_log_print(int prio, const char* tag, const char* fmt, ...)
        __attribute__((format(printf, 3, 4)));
int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap)
        __attribute__((format(printf, 3, 0)));

// Formats the message (or "Assertion failed: <cond>" when `fmt` is null), logs it at FATAL under
// `tag`, writes it to standard error and aborts the process.
__attribute__((noreturn)) void __android_log_assert(const char* cond, const char* tag,
                                                    const char* fmt, ...)
        __attribute__((format(printf, 3, 4)));

// One message as a logger receives it. The pointers are valid only during the logger call.
struct __android_log_message {
    size_t struct_size;  // sizeof(struct __android_log_message)
    int32_t buffer_id;   // a log_id_t
    int32_t priority;    // an android_LogPriority
    const char* tag;     // never null
    const char* file;    // may be null
    uint32_t line;
    const char* message;  // NUL-terminated, at most 1023 bytes
};

typedef void (*__android_logger_function)(const struct __android_log_message* log_message);

// Installs the function every message goes to; null restores the default (standard error). The
// logger may run on any thread, concurrently with itself, and must not log itself.
void __android_log_set_logger(__android_logger_function logger);

// The default logger: one line per message on standard error with the local time, pid, tid,
// priority letter (V D I W E F), tag and text.
void __android_log_stderr_logger(const struct __android_log_message* log_message);

// Messages below `priority` are dropped before they reach the logger. ANDROID_LOG_DEFAULT (the
// initial value) lets every priority through. Returns the previous minimum.
int32_t __android_log_set_minimum_priority(int32_t priority);
int32_t __android_log_get_minimum_priority(void);

#ifdef __cplusplus
}
#endif
