#define LOG_TAG "binder-runtime"

#include "Runtime.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <thread>

#include <binder/IPCThreadState.h>
#include <log/log.h>

namespace android::rpc {

// Wakes a pool thread to run the deferred work.
class Runtime::WakeSource : public PollSource {
public:
    WakeSource(Runtime* runtime, int fd) : mRuntime(runtime), mFd(fd) {}
    int fd() const override { return mFd; }
    bool onEvent() override {
        uint64_t count;
        if (read(mFd, &count, sizeof count) < 0 && errno != EAGAIN) return true;
        mRuntime->runDeferred();
        return true;
    }

private:
    Runtime* const mRuntime;
    const int mFd;
};

Runtime& Runtime::get() {
    // Immortal: binder threads may still run while the process exits.
    static Runtime* const sRuntime = [] {
        static std::aligned_storage_t<sizeof(Runtime), alignof(Runtime)> storage;
        return new (&storage) Runtime();
    }();
    return *sRuntime;
}

Runtime::Runtime()
    : mEpoll(epoll_create1(EPOLL_CLOEXEC)), mWakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    LOG_ALWAYS_FATAL_IF(mEpoll < 0 || mWakeFd < 0, "binder runtime: %s", strerror(errno));
    watch(std::make_shared<WakeSource>(this, mWakeFd));
}

void Runtime::watch(std::shared_ptr<PollSource> source) {
    PollSource* key = source.get();
    {
        Mutex::Autolock lock(mLock);
        mSources.emplace(key, std::move(source));
    }
    struct epoll_event event = {};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.ptr = key;
    LOG_ALWAYS_FATAL_IF(epoll_ctl(mEpoll, EPOLL_CTL_ADD, key->fd(), &event) != 0,
                        "epoll_ctl add: %s", strerror(errno));
}

void Runtime::post(std::function<void()> work) {
    {
        Mutex::Autolock lock(mLock);
        mDeferred.push_back(std::move(work));
    }
    uint64_t one = 1;
    if (write(mWakeFd, &one, sizeof one) < 0) ALOGE("cannot wake the binder threads");
}

void Runtime::runDeferred() {
    std::vector<std::function<void()>> work;
    {
        Mutex::Autolock lock(mLock);
        work.swap(mDeferred);
    }
    for (auto& item : work) item();
}

void Runtime::startThreadPool() {
    Mutex::Autolock lock(mLock);
    if (mStarted) return;
    mStarted = true;
    spawnLocked();
}

bool Runtime::setMaxThreads(size_t maxThreads) {
    if (maxThreads == 0) return false;
    Mutex::Autolock lock(mLock);
    mMaxThreads = maxThreads;
    return true;
}

void Runtime::spawnLocked() {
    size_t index = ++mSpawned;
    ++mIdle;  // counted as waiting from now, so that a burst does not start several at once
    std::thread([this, index] {
        char name[16];
        snprintf(name, sizeof name, "binder:%d_%zu", static_cast<int>(getpid()), index);
        pthread_setname_np(pthread_self(), name);
        --mIdle;
        joinThreadPool();
    }).detach();
}

// Called by a thread that just left epoll_wait: when no other pool thread is left waiting, one
// more is started (up to the maximum), so that a peer's next call finds a thread while this one
// runs a long transaction.
void Runtime::spawnIfNeeded() {
    Mutex::Autolock lock(mLock);
    if (mStarted && mIdle.load() == 0 && mSpawned < mMaxThreads) spawnLocked();
}

void Runtime::joinThreadPool() {
    IPCThreadState::self()->setPoolThread();
    for (;;) {
        struct epoll_event event;
        ++mIdle;
        int n = epoll_wait(mEpoll, &event, 1, -1);
        if (--mIdle == 0 && n == 1) spawnIfNeeded();
        if (n == 1) handle(static_cast<PollSource*>(event.data.ptr));
    }
}

void Runtime::handle(PollSource* source) {
    // The source stays registered (and so alive) until this thread, its owner for this event,
    // drops it below.
    if (source->onEvent()) {
        struct epoll_event event = {};
        event.events = EPOLLIN | EPOLLONESHOT;
        event.data.ptr = source;
        if (epoll_ctl(mEpoll, EPOLL_CTL_MOD, source->fd(), &event) == 0) return;
        ALOGE("epoll_ctl re-arm: %s", strerror(errno));
    }
    epoll_ctl(mEpoll, EPOLL_CTL_DEL, source->fd(), nullptr);
    std::shared_ptr<PollSource> owned;
    {
        Mutex::Autolock lock(mLock);
        auto it = mSources.find(source);
        if (it != mSources.end()) {
            owned = std::move(it->second);
            mSources.erase(it);
        }
    }
    // `owned` goes here, outside the lock.
}

}  // namespace android::rpc
