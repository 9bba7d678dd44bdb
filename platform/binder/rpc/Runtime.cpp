#define LOG_TAG "binder-runtime"

#include "Runtime.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <system_error>
#include <thread>
#include <unordered_set>

#include <binder/IPCThreadState.h>
#include <log/log.h>

#include "Limits.h"

namespace android::rpc {

namespace {

// Every descriptor the transport owns, so that a forked child can be cut off from them.
// Immortal. `lock` is held across fork() (taken in the prepare handler) so that the child sees
// a consistent set.
struct DescriptorTable {
    Mutex lock;
    std::unordered_set<int> fds GUARDED_BY(lock);
};

std::atomic<bool> sForkedChild{false};

void forkPrepare();
void forkParent();
void forkChild();

DescriptorTable& descriptors() {
    static DescriptorTable* const sTable = [] {
        auto* table = new DescriptorTable();
        pthread_atfork(forkPrepare, forkParent, forkChild);
        return table;
    }();
    return *sTable;
}

void forkPrepare() NO_THREAD_SAFETY_ANALYSIS {
    descriptors().lock.lock();
}

void forkParent() NO_THREAD_SAFETY_ANALYSIS {
    descriptors().lock.unlock();
}

// The child is single-threaded here. Each transport descriptor becomes a socket that is shut
// down, so the numbers stay taken (no later open() of the child reuses one that stale objects
// still name) and the parent's peers see the end of their streams when the parent goes.
void forkChild() NO_THREAD_SAFETY_ANALYSIS {
    DescriptorTable& table = descriptors();
    sForkedChild.store(true);
    int dead[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, dead) == 0) {
        ::shutdown(dead[0], SHUT_RDWR);
        for (int fd : table.fds) dup3(dead[0], fd, O_CLOEXEC);
        close(dead[0]);
        close(dead[1]);
    } else {
        for (int fd : table.fds) close(fd);
    }
    table.lock.unlock();
}

void onExit(int status, void*) {
    if (sForkedChild.load()) return;
    Runtime::get().stopForExitHook(status);
}

// Initial-exec, as IPCThreadState's slot: set and cleared around every event handled.
__attribute__((tls_model("initial-exec"))) thread_local bool tHandling = false;

void blockSigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

void Runtime::checkNotForkedChild() {
    LOG_ALWAYS_FATAL_IF(sForkedChild.load(std::memory_order_relaxed),
                        "binder used in a process forked from one whose binder runtime had "
                        "started (pid %d): the runtime belongs to the parent; a child must exec "
                        "a new program to use binder",
                        static_cast<int>(getpid()));
}

bool Runtime::isForkedChild() {
    return sForkedChild.load(std::memory_order_relaxed);
}

void Runtime::registerDescriptor(int fd) {
    DescriptorTable& table = descriptors();
    Mutex::Autolock lock(table.lock);
    table.fds.insert(fd);
}

void Runtime::unregisterDescriptor(int fd) {
    DescriptorTable& table = descriptors();
    Mutex::Autolock lock(table.lock);
    table.fds.erase(fd);
}

// Wakes a pool thread to run the deferred work.
class Runtime::WakeSource : public PollSource {
public:
    WakeSource(Runtime* runtime, int fd) : mRuntime(runtime), mFd(fd) {}
    int fd() const override { return mFd; }
    Next onEvent() override {
        uint64_t count;
        if (read(mFd, &count, sizeof count) < 0 && errno != EAGAIN) return Next::kWait;
        mRuntime->runDeferred();
        return Next::kWait;
    }

private:
    Runtime* const mRuntime;
    const int mFd;
};

// Fires when the earliest timer is due.
class Runtime::TimerSource : public PollSource {
public:
    TimerSource(Runtime* runtime, int fd) : mRuntime(runtime), mFd(fd) {}
    int fd() const override { return mFd; }
    Next onEvent() override {
        uint64_t expirations;
        if (read(mFd, &expirations, sizeof expirations) < 0 && errno != EAGAIN) return Next::kWait;
        mRuntime->runTimers();
        return Next::kWait;
    }

private:
    Runtime* const mRuntime;
    const int mFd;
};

Runtime& Runtime::get() {
    checkNotForkedChild();
    // Immortal: binder threads may still run while the process exits.
    static Runtime* const sRuntime = [] {
        static std::aligned_storage_t<sizeof(Runtime), alignof(Runtime)> storage;
        return new (&storage) Runtime();
    }();
    return *sRuntime;
}

Runtime::Runtime()
    : mEpoll(epoll_create1(EPOLL_CLOEXEC)),
      mWakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      mTimerFd(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
    LOG_ALWAYS_FATAL_IF(mEpoll < 0 || mWakeFd < 0 || mTimerFd < 0, "binder runtime: %s",
                        strerror(errno));
    for (int fd : {mEpoll, mWakeFd, mTimerFd}) registerDescriptor(fd);
    watch(std::make_shared<WakeSource>(this, mWakeFd));
    watch(std::make_shared<TimerSource>(this, mTimerFd));
    // Registered after the static objects of everything loaded so far, so it runs before their
    // destructors.
    on_exit(onExit, nullptr);
}

void Runtime::watch(std::shared_ptr<PollSource> source) {
    PollSource* key = source.get();
    key->mRegistration = source;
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

void Runtime::resume(PollSource* source) {
    struct epoll_event event = {};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.ptr = source;
    source->mHandoff.store(source->mHandoff.load(std::memory_order_relaxed) + 1,
                           std::memory_order_release);
    if (epoll_ctl(mEpoll, EPOLL_CTL_MOD, source->fd(), &event) != 0) {
        ALOGE("epoll_ctl resume: %s", strerror(errno));
    }
}

void Runtime::unwatchWhileHandling(PollSource* source) {
    if (!source->mUnwatched && epoll_ctl(mEpoll, EPOLL_CTL_DEL, source->fd(), nullptr) == 0) {
        source->mUnwatched = true;
    }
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

void Runtime::runAt(Clock::time_point when, std::function<void()> work) {
    Mutex::Autolock lock(mLock);
    const bool earliest = mTimers.empty() || when < mTimers.begin()->first;
    mTimers.emplace(when, std::move(work));
    if (earliest) armTimerLocked();
}

void Runtime::armTimerLocked() {
    struct itimerspec spec = {};
    if (!mTimers.empty()) {
        auto since = mTimers.begin()->first.time_since_epoch();
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
        auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
        spec.it_value.tv_sec = static_cast<time_t>(secs.count());
        spec.it_value.tv_nsec = static_cast<long>(nanos.count());
        if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
    }
    if (timerfd_settime(mTimerFd, TFD_TIMER_ABSTIME, &spec, nullptr) != 0) {
        ALOGE("timerfd_settime: %s", strerror(errno));
    }
}

void Runtime::runTimers() {
    std::vector<std::function<void()>> due;
    {
        Mutex::Autolock lock(mLock);
        const Clock::time_point now = Clock::now();
        while (!mTimers.empty() && mTimers.begin()->first <= now) {
            due.push_back(std::move(mTimers.begin()->second));
            mTimers.erase(mTimers.begin());
        }
        armTimerLocked();
    }
    for (auto& item : due) item();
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
    mMaxThreadsSet = true;
    return true;
}

bool Runtime::hasRoomToGrow() const {
    Mutex::Autolock lock(mLock);
    return mStarted && mSpawned < mMaxThreads;
}

bool Runtime::spawnLocked() {
    if (mExiting.load()) return false;
    const size_t index = mSpawned + 1;
    ++mIdle;  // counted as waiting from now, so that a burst does not start several at once
    try {
        std::thread([this, index] {
            char name[16];
            snprintf(name, sizeof name, "binder:%d_%zu", static_cast<int>(getpid()), index);
            pthread_setname_np(pthread_self(), name);
            --mIdle;
            poolLoop(true);
        }).detach();
    } catch (const std::system_error& error) {
        --mIdle;
        if (!mSpawnFailing) {
            ALOGE("binder pool: cannot start thread %zu (%s); going on with the threads it has",
                  index, error.what());
        }
        mSpawnFailing = true;
        return false;
    }
    mSpawned = index;
    mSpawnFailing = false;
    return true;
}

// Called by a thread that just left epoll_wait: when no other pool thread is left waiting, one
// more is started (up to the maximum), so that a peer's next call finds a thread while this one
// runs a long transaction. Threads sitting on a channel only wait for their own peer, so while
// some do, the pool may grow past the maximum (up to kSurgeFactor times it): more peers call at
// once than threads wait, and each gets a thread that then sits on its channel, as a
// thread-per-connection server would. Threads busy in transactions still never outnumber the
// maximum, so peers that hold threads (slow calls, blocked writes) cannot grow the pool. A
// program that sets its own maximum (setMaxThreads) gets exactly that many threads.
void Runtime::spawnIfNeeded() {
    Mutex::Autolock lock(mLock);
    if (!mStarted || mIdle.load() != 0) return;
    if (mSpawned < mMaxThreads) {
        spawnLocked();
    } else if (!mMaxThreadsSet && mSpawned < mMaxThreads * kSurgeFactor &&
               mSitting.load() > mSurplus.load() &&
               mBusyCount.load() - mSitting.load() < static_cast<int>(mMaxThreads)) {
        ++mSurplus;
        if (!spawnLocked()) --mSurplus;
    }
}

// The caller still counts in mIdle. It leaves only while another thread counts there too, and
// takes itself out of mIdle in the same step as that check (threads come and go in mIdle without
// mLock): two surplus threads whose waits end together cannot both see the other and both leave,
// with no thread left in epoll and none started (nobody left epoll with none there).
bool Runtime::retireSurplus() {
    Mutex::Autolock lock(mLock);
    if (mSpawned <= mMaxThreads || mExiting.load()) return false;
    int idle = mIdle.load();
    do {
        if (idle < 2) return false;
    } while (!mIdle.compare_exchange_weak(idle, idle - 1));
    --mSpawned;
    --mSurplus;
    return true;
}

void Runtime::joinThreadPool() {
    poolLoop(false);
    park();  // not reached: only spawned threads leave the loop
}

void Runtime::poolLoop(bool spawned) {
    blockSigpipe();
    IPCThreadState::self()->setPoolThread();
    for (;;) {
        struct epoll_event event;
        ++mIdle;
        const int timeout = spawned && mSurplus.load() > 0 ? kSurplusIdleMs : -1;
        int n = epoll_wait(mEpoll, &event, 1, timeout);
        if (mExiting.load()) park();
        // A surplus thread that waited in vain leaves if another thread still waits (the
        // unlocked look only spares the lock; retireSurplus decides and counts this one out).
        if (n == 0 && spawned && mIdle.load() > 1 && retireSurplus()) return;
        if (--mIdle == 0 && n == 1) spawnIfNeeded();
        if (n == 1) handle(static_cast<PollSource*>(event.data.ptr));
    }
}

// The thread that takes a source's event owns the source until it re-arms the descriptor;
// once re-armed, another thread may take the next event at once and drop the source (its
// destructor closes the descriptor, whose number a new connection may then get). So this thread
// holds the source (`hold`) until the re-arm call has returned: the source, and the descriptor
// it names, go only after both threads are done with them, on whichever lets go last. No lock is
// taken for it.
void Runtime::handle(PollSource* source) {
    // Counted busy before looking at mExiting (both sequentially consistent, as in the exit
    // handler, which sets the flag and then reads the count): either this thread sees the flag
    // and parks without touching the source, or the exit handler counts it and waits for it.
    // Looking first left a window in which the handler found no thread busy and returned while
    // this one went on to run the event beside the static destructors.
    mBusyCount.fetch_add(1);
    if (mExiting.load()) {
        mBusyCount.fetch_sub(1);
        {
            Mutex::Autolock lock(mLock);
            mBusyChanged.broadcast();
        }
        park();
    }
    tHandling = true;
    // The source stays registered (and so alive) at least until this thread, its owner for this
    // event, drops it below or re-arms it.
    const std::shared_ptr<PollSource> hold = source->mRegistration.lock();
    (void)source->mHandoff.load(std::memory_order_acquire);
    const PollSource::Next next = source->onEvent();
    tHandling = false;
    mBusyCount.fetch_sub(1);
    if (mExiting.load()) {
        Mutex::Autolock lock(mLock);
        mBusyChanged.broadcast();
    }
    if (mExiting.load()) park();
    const bool unwatched = source->mUnwatched;
    source->mUnwatched = false;
    LOG_ALWAYS_FATAL_IF(unwatched && next == PollSource::Next::kPause,
                        "a source taken out of the epoll set cannot pause");
    if (next == PollSource::Next::kPause) return;
    const int fd = source->fd();
    if (next == PollSource::Next::kWait) {
        struct epoll_event event = {};
        event.events = EPOLLIN | EPOLLONESHOT;
        event.data.ptr = source;
        source->mHandoff.store(source->mHandoff.load(std::memory_order_relaxed) + 1,
                               std::memory_order_release);
        if (epoll_ctl(mEpoll, unwatched ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event) == 0) return;
        ALOGE("epoll_ctl re-arm: %s", strerror(errno));
    }
    if (!unwatched) epoll_ctl(mEpoll, EPOLL_CTL_DEL, fd, nullptr);
    std::shared_ptr<PollSource> owned;
    {
        Mutex::Autolock lock(mLock);
        auto it = mSources.find(source);
        if (it != mSources.end()) {
            owned = std::move(it->second);
            mSources.erase(it);
        }
    }
    // `owned` and `hold` go here, outside the lock.
}

void Runtime::park() {
    for (;;) pause();
}

void Runtime::stopForExitHook(int status) {
    mExiting.store(true);
    // Wakes every thread blocked on a peer (their calls fail with DEAD_OBJECT) and tells the
    // peers that this process is going.
    {
        DescriptorTable& table = descriptors();
        Mutex::Autolock lock(table.lock);
        for (int fd : table.fds) ::shutdown(fd, SHUT_RDWR);
    }
    const int self = tHandling ? 1 : 0;
    const auto deadline = Clock::now() + Limits::exitTimeout();
    Mutex::Autolock lock(mLock);
    while (mBusyCount.load() > self) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            ALOGE("exiting while %d binder threads are still busy: ending the process without "
                  "destroying its static objects",
                  mBusyCount.load() - self);
            fflush(nullptr);
            _exit(status);
        }
        mBusyChanged.waitRelative(
                mLock, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
    }
}

}  // namespace android::rpc
