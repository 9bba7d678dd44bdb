#pragma once

// The process-wide part of the transport: one epoll set that the binder threads wait on, the
// pool of those threads, and deferred work (death notices) that must run on a binder thread.
//
// Every readiness source is registered with EPOLLONESHOT: the one thread that gets a source's
// event owns it until it returns from onEvent(), then the source is re-armed (or dropped). So the
// thread that reads a message is the thread that runs it, with no queue between threads.
//
// Threading: safe to call from any thread. Never destroyed (threads may run until exit).

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include <utils/Condition.h>
#include <utils/Mutex.h>

namespace android::rpc {

// Something the pool waits on. onEvent runs on the one pool thread that got the event.
class PollSource {
public:
    virtual ~PollSource() = default;
    virtual int fd() const = 0;
    // True: wait for the next event; false: drop the source (closing whatever it owns).
    virtual bool onEvent() = 0;
};

class Runtime {
public:
    static Runtime& get();

    // Adds `source` to the epoll set; the runtime owns it until its onEvent returns false.
    void watch(std::shared_ptr<PollSource> source) EXCLUDES(mLock);
    // Runs `work` soon on a binder thread, holding no runtime lock.
    void post(std::function<void()> work) EXCLUDES(mLock);

    void startThreadPool() EXCLUDES(mLock);
    bool setMaxThreads(size_t maxThreads) EXCLUDES(mLock);
    // True when some binder thread other than the caller waits for events now.
    bool anotherThreadWaits() const { return mIdle.load(std::memory_order_relaxed) > 0; }
    // The body of every binder thread; never returns.
    [[noreturn]] void joinThreadPool();

private:
    class WakeSource;
    Runtime();

    void handle(PollSource* source) EXCLUDES(mLock);
    void spawnIfNeeded() EXCLUDES(mLock);
    void spawnLocked() REQUIRES(mLock);
    void runDeferred() EXCLUDES(mLock);

    const int mEpoll;
    const int mWakeFd;

    Mutex mLock;
    // Owning references of the registered sources, by address (the epoll data).
    std::unordered_map<PollSource*, std::shared_ptr<PollSource>> mSources GUARDED_BY(mLock);
    std::vector<std::function<void()>> mDeferred GUARDED_BY(mLock);
    bool mStarted GUARDED_BY(mLock) = false;
    size_t mMaxThreads GUARDED_BY(mLock) = 15;
    size_t mSpawned GUARDED_BY(mLock) = 0;
    // Pool threads waiting in epoll_wait now (spawned and joined ones).
    std::atomic<int> mIdle{0};
};

}  // namespace android::rpc
