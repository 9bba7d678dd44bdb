#include "Limits.h"

#include <stdlib.h>

#include <atomic>

namespace android::rpc {

namespace {

using std::chrono::milliseconds;

// Longer deadlines are cut to an hour (which also keeps the arithmetic in 32 bits).
constexpr long long kLongest = 3600 * 1000;

milliseconds fromEnvironment(const char* name, milliseconds fallback) {
    const char* text = getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    long long value = strtoll(text, &end, 10);
    if (*end != '\0' || value <= 0) return fallback;
    return milliseconds(value < kLongest ? value : kLongest);
}

struct Values {
    const milliseconds write = fromEnvironment("BINDER_WRITE_TIMEOUT_MS", milliseconds(5000));
    // What setCallbackTimeout(0) goes back to.
    const milliseconds callbackDefault =
            fromEnvironment("BINDER_CALLBACK_TIMEOUT_MS", milliseconds(5000));
    std::atomic<long long> callback{callbackDefault.count()};
    const milliseconds hello = fromEnvironment("BINDER_HELLO_TIMEOUT_MS", milliseconds(5000));
    const milliseconds frame = fromEnvironment("BINDER_FRAME_TIMEOUT_MS", milliseconds(10000));
    const milliseconds exit = fromEnvironment("BINDER_EXIT_TIMEOUT_MS", milliseconds(2000));
};

Values& values() {
    // Immortal: read by binder threads until the process ends.
    static Values* const sValues = new Values();
    return *sValues;
}

}  // namespace

milliseconds Limits::writeTimeout() {
    return values().write;
}

milliseconds Limits::callbackTimeout() {
    return milliseconds(values().callback.load(std::memory_order_relaxed));
}

void Limits::setCallbackTimeout(milliseconds timeout) {
    // Not a deadline of nothing: a caller that means "no particular value" gets the default, as
    // the variable's 0 does, not a deadline that drops every client at once.
    const long long ms = timeout.count() <= 0         ? values().callbackDefault.count()
                         : timeout.count() > kLongest ? kLongest
                                                      : timeout.count();
    values().callback.store(ms, std::memory_order_relaxed);
}

milliseconds Limits::helloTimeout() {
    return values().hello;
}

milliseconds Limits::frameTimeout() {
    return values().frame;
}

milliseconds Limits::exitTimeout() {
    return values().exit;
}

}  // namespace android::rpc
