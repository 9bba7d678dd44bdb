#pragma once

#include <stddef.h>

#include <chrono>

#include <utils/Errors.h>
#include <utils/RefBase.h>

namespace android {

// The process's binder runtime: its thread pool. One per process, never destroyed. Safe to call
// from any thread.
class ProcessState : public virtual RefBase {
public:
    static sp<ProcessState> self();

    // Starts the first pool thread (once; later calls do nothing). More threads are started when
    // every pool thread is busy, up to the maximum.
    void startThreadPool();
    // The most threads the pool starts by itself (default 15; at least one is started).
    // Threads that join with joinThreadPool() come on top. BAD_VALUE for 0.
    status_t setThreadPoolMaxThreadCount(size_t maxThreads);
    // Pool threads are named "binder:<pid>_<n>"; naming is always on.
    void giveThreadPoolName();

    // Stand-in extension: how long this process waits for a client's answer when it calls an
    // object the client gave it (a callback), before it treats the client as broken and drops
    // its connection (so that its death notices run). Default 5 s, or $BINDER_CALLBACK_TIMEOUT_MS
    // (when positive); 0 or less puts the default back, and more than an hour is an hour.
    // Applies at once, also to calls in progress. Calls a client makes on a service it looked
    // up have no such deadline.
    void setCallbackTimeout(std::chrono::milliseconds timeout);

private:
    ProcessState();
    friend struct ProcessStateHolder;
};

}  // namespace android
