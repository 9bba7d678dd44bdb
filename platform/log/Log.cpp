#include <android/log.h>

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

// The logger and the minimum priority are atomics, so that a logger can be swapped while other
// threads log; nothing else is shared. Messages are formatted into a buffer on the caller's
// stack.

namespace {

constexpr size_t kMaxMessage = 1023;  // bytes of text kept, without the NUL

std::atomic<__android_logger_function> sLogger{__android_log_stderr_logger};
std::atomic<int32_t> sMinimumPriority{ANDROID_LOG_DEFAULT};

char priorityLetter(int32_t priority) {
    switch (priority) {
        case ANDROID_LOG_VERBOSE:
            return 'V';
        case ANDROID_LOG_DEBUG:
            return 'D';
        case ANDROID_LOG_INFO:
            return 'I';
        case ANDROID_LOG_WARN:
            return 'W';
        case ANDROID_LOG_ERROR:
            return 'E';
        case ANDROID_LOG_FATAL:
            return 'F';
        case ANDROID_LOG_SILENT:
            return 'S';
        default:
            return '?';
    }
}

const char* defaultTag() {
    return program_invocation_short_name;
}

bool isLoggable(int prio) {
    const int32_t minimum = sMinimumPriority.load(std::memory_order_relaxed);
    if (minimum == ANDROID_LOG_SILENT) return false;
    return prio >= minimum;
}

void dispatch(int prio, const char* tag, const char* text) {
    __android_log_message message = {};
    message.struct_size = sizeof(message);
    message.buffer_id = LOG_ID_MAIN;
    message.priority = prio;
    message.tag = tag ? tag : defaultTag();
    message.file = nullptr;
    message.line = 0;
    message.message = text;
    sLogger.load(std::memory_order_acquire)(&message);
}

// Writes all of `data` to standard error, retrying on interruption and short writes.
void writeStderr(const char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = write(STDERR_FILENO, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
}

}  // namespace

extern "C" {

void __android_log_stderr_logger(const struct __android_log_message* m) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    char stamp[32];
    strftime(stamp, sizeof(stamp), "%m-%d %H:%M:%S", &local);

    // One write per message, so that lines of concurrent threads do not interleave.
    char line[kMaxMessage + 256];
    int n = snprintf(line, sizeof(line), "%s.%03ld %5d %5d %c %s: %s\n", stamp,
                     now.tv_nsec / 1000000, static_cast<int>(getpid()),
                     static_cast<int>(syscall(SYS_gettid)), priorityLetter(m->priority),
                     m->tag ? m->tag : "", m->message ? m->message : "");
    if (n < 0) return;
    size_t length = static_cast<size_t>(n);
    if (length >= sizeof(line)) {  // a very long tag: cut the line but keep its newline
        length = sizeof(line) - 1;
        line[length - 1] = '\n';
    }
    writeStderr(line, length);
}

void __android_log_set_logger(__android_logger_function logger) {
    sLogger.store(logger ? logger : __android_log_stderr_logger, std::memory_order_release);
}

int32_t __android_log_set_minimum_priority(int32_t priority) {
    return sMinimumPriority.exchange(priority, std::memory_order_relaxed);
}

int32_t __android_log_get_minimum_priority(void) {
    return sMinimumPriority.load(std::memory_order_relaxed);
}

int __android_log_write(int prio, const char* tag, const char* text) {
    if (!isLoggable(prio)) return 0;
    if (!text) text = "";
    const size_t length = strnlen(text, kMaxMessage + 1);
    if (length <= kMaxMessage) {
        dispatch(prio, tag, text);
    } else {
        char cut[kMaxMessage + 1];
        memcpy(cut, text, kMaxMessage);
        cut[kMaxMessage] = '\0';
        dispatch(prio, tag, cut);
    }
    return 1;
}

int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap) {
    if (!isLoggable(prio)) return 0;
    char text[kMaxMessage + 1];
    if (!fmt || vsnprintf(text, sizeof(text), fmt, ap) < 0) text[0] = '\0';
    dispatch(prio, tag, text);
    return 1;
}

int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int result = __android_log_vprint(prio, tag, fmt, ap);
    va_end(ap);
    return result;
}

void __android_log_assert(const char* cond, const char* tag, const char* fmt, ...) {
    char text[kMaxMessage + 1];
    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        if (vsnprintf(text, sizeof(text), fmt, ap) < 0) text[0] = '\0';
        va_end(ap);
    } else if (cond) {
        snprintf(text, sizeof(text), "Assertion failed: %s", cond);
    } else {
        snprintf(text, sizeof(text), "Assertion failed");
    }
    // Logged whatever the minimum priority: this is the last word of the process.
    dispatch(ANDROID_LOG_FATAL, tag, text);
    // The logger may write elsewhere; the message always reaches standard error too.
    if (sLogger.load(std::memory_order_acquire) != __android_log_stderr_logger) {
        writeStderr(text, strlen(text));
        writeStderr("\n", 1);
    }
    abort();
}

}  // extern "C"
