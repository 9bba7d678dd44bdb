/*
 * Passes thread pool and callback timeout settings to the process's one backend, which the first
 * such call selects if nothing has yet.
 */
#include <binder/ProcessState.h>

#include "backend/Backend.h"

namespace android {

struct ProcessStateHolder {
    static sp<ProcessState> create() { return sp<ProcessState>(new ProcessState()); }
};

sp<ProcessState> ProcessState::self() {
    // Immortal: a reference is kept for the life of the process.
    static sp<ProcessState>* const sSelf = new sp<ProcessState>(ProcessStateHolder::create());
    // The copy adds a strong reference, so callers dropping theirs never destroy the object.
    return *sSelf;
}

ProcessState::ProcessState() = default;

void ProcessState::startThreadPool() {
    backend::current().startThreadPool();
}

status_t ProcessState::setThreadPoolMaxThreadCount(size_t maxThreads) {
    // A maxThreads of 0 makes the backend return false, hence BAD_VALUE.
    return backend::current().setMaxThreads(maxThreads) ? NO_ERROR : BAD_VALUE;
}

void ProcessState::giveThreadPoolName() {}

void ProcessState::setCallbackTimeout(std::chrono::milliseconds timeout) {
    backend::current().setCallbackTimeout(timeout);
}

}  // namespace android
