#pragma once

// The process-wide part of the transport: one epoll set that the binder threads wait on, the
// pool of those threads, deferred work (death notices) that must run on a binder thread, timers,
// and the rules for the process's end and for fork.
//
// Every readiness source is registered with EPOLLONESHOT: the one thread that gets a source's
// event owns it until it returns from onEvent(), then the source is re-armed, dropped, or left
// paused until resume(). So the thread that reads a message is the thread that runs it, with no
// queue between threads.
//
// Exit: when the process exits (exit() or a return from main) while binder threads run, an exit
// handler that runs before the static objects are destroyed shuts every connection down, lets
// each binder thread finish the event it is handling (up to Limits::exitTimeout()) and then
// parks it for good, so that no binder thread runs while static destructors do. If a thread is
// still busy at the deadline, the process ends at once with the exit status, without running
// the static destructors.
//
// Fork: a child forked after the runtime started holds none of the parent's connections (each
// transport descriptor is replaced by a closed socket in the child), and any use of binder in
// the child is a fatal error with a clear message: the runtime's threads did not survive the
// fork and its state belongs to the parent.
//
// Signals: binder threads block SIGPIPE, so a write to a peer or a dump descriptor that has
// gone away gives EPIPE instead of ending the process.
//
// Threading: safe to call from any thread. Never destroyed (threads may run until exit).

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include <utils/Condition.h>
#include <utils/Mutex.h>

namespace android::rpc {

// Something the pool waits on. onEvent runs on the one pool thread that got the event.
class PollSource {
public:
    enum class Next {
        kWait,   // re-arm: wait for the next event
        kDrop,   // unregister and release the source (closing whatever it owns)
        kPause,  // stay registered but get no events until Runtime::resume()
    };
    virtual ~PollSource() = default;
    virtual int fd() const = 0;
    virtual Next onEvent() = 0;

private:
    friend class Runtime;
    // Set by Runtime::watch before the source gets events, then read only. The thread handling
    // an event holds the source through it until it has re-armed the descriptor (see
    // Runtime::handle).
    std::weak_ptr<PollSource> mRegistration;
    // Hands the source from the thread that handled one event to the thread that handles the
    // next: stored (release) before the re-arm, loaded (acquire) when the next event is taken.
    // The kernel orders the two already; this states it in the memory model, so that the
    // source's state needs no lock of its own.
    std::atomic<uint32_t> mHandoff{0};
    // Taken out of the epoll set for the rest of the event being handled (see
    // Runtime::unwatchWhileHandling). The thread handling the event only.
    bool mUnwatched = false;
};

class Runtime {
public:
    using Clock = std::chrono::steady_clock;

    static Runtime& get();

    // Adds `source` to the epoll set; the runtime owns it until its onEvent returns kDrop.
    void watch(std::shared_ptr<PollSource> source) EXCLUDES(mLock);
    // Re-arms a source whose onEvent returned kPause. `source` must still be registered.
    void resume(PollSource* source);
    // Runs `work` soon on a binder thread, holding no runtime lock.
    void post(std::function<void()> work) EXCLUDES(mLock);
    // Runs `work` on a binder thread at `when` or soon after, holding no runtime lock.
    void runAt(Clock::time_point when, std::function<void()> work) EXCLUDES(mLock);

    void startThreadPool() EXCLUDES(mLock);
    bool setMaxThreads(size_t maxThreads) EXCLUDES(mLock);
    // True when the pool has started fewer threads than its maximum, so that a thread leaving
    // epoll with none left there starts another. Takes mLock: for occasional use.
    bool hasRoomToGrow() const EXCLUDES(mLock);
    // True when some binder thread other than the caller waits for events now.
    bool anotherThreadWaits() const { return mIdle.load(std::memory_order_relaxed) > 0; }
    // Takes the descriptor of `source`, whose event the calling thread is handling, out of the
    // epoll set; it goes back in, armed, when that onEvent returns kWait (which it must return,
    // or kDrop, not kPause). For a thread about to block on the descriptor itself for a while: a
    // descriptor in the set, even disarmed, makes every message through it, in either direction,
    // visit the set under its lock, which all of the process's sources share. Costs one system
    // call more per event it is used in. When the kernel refuses, the descriptor stays in the
    // set and is re-armed as usual.
    void unwatchWhileHandling(PollSource* source);
    // A pool thread sits on one channel (blocked in its read, waiting for that peer's next call)
    // between these two; see spawnIfNeeded() for what that allows.
    void beginSitting() { mSitting.fetch_add(1, std::memory_order_relaxed); }
    void endSitting() { mSitting.fetch_sub(1, std::memory_order_relaxed); }
    // Pool threads beyond the maximum, started for peers that call while every thread is busy or
    // sitting, number at most kSurgeFactor - 1 times the maximum, never more than the threads
    // sitting when one is started, and only while fewer threads than the maximum are busy in
    // transactions; only in a pool whose maximum the program did not set. With the default
    // maximum of 15 that is 120 threads in all in a 64-bit process (64 peers calling at once each
    // keep a thread, as with a thread per connection) and 60 in a 32-bit one, where each thread's
    // stack reservation (8 MB by default) takes a share of the address space. A surplus thread
    // ends after kSurplusIdleMs in epoll without an event, while another thread waits there too:
    // long enough that peers calling in bursts a fraction of a second apart find the threads of
    // the last burst, instead of waiting while the pool grows again one thread at a time (each
    // new thread is started by the last one to leave epoll). The C library keeps an ended
    // thread's stack for the next anyway, so an idle surplus thread costs little more.
    static constexpr size_t kSurgeFactor = sizeof(void*) >= 8 ? 8 : 4;
    static constexpr int kSurplusIdleMs = 1000;
    // The body of every binder thread; never returns.
    [[noreturn]] void joinThreadPool();

    // Ends the process with a fatal message when it is a child forked after the runtime started.
    static void checkNotForkedChild();
    // True in a child forked after the runtime started. Paths reached from destructors (a proxy
    // let go of, a session's end) ask this and do nothing there: dropping what was inherited is
    // not a use of binder, and the locks those paths take may have been held by a parent thread
    // at the fork.
    static bool isForkedChild();
    // Transport descriptors, for the fork rule: every socket of the transport is registered
    // while it is open.
    static void registerDescriptor(int fd);
    static void unregisterDescriptor(int fd);

    // From the exit handler: stops the pool as described above.
    void stopForExitHook(int status) EXCLUDES(mLock);

private:
    class WakeSource;
    class TimerSource;
    Runtime();

    void handle(PollSource* source) EXCLUDES(mLock);
    void spawnIfNeeded() EXCLUDES(mLock);
    // Starts one more pool thread. False when the process cannot start a thread now (out of
    // memory or address space, or at its thread limit): the pool goes on with the threads it
    // has, the first failure of a run is logged, and the next thread that leaves epoll with
    // none left there tries again.
    bool spawnLocked() REQUIRES(mLock);
    // The pool loop; returns only for a spawned thread beyond the maximum that is no longer
    // needed (the thread then ends).
    void poolLoop(bool spawned);
    // Whether a spawned thread that waited in vain should end now (and if so counts it out).
    bool retireSurplus() EXCLUDES(mLock);
    void runDeferred() EXCLUDES(mLock);
    void runTimers() EXCLUDES(mLock);
    void armTimerLocked() REQUIRES(mLock);
    [[noreturn]] void park();

    const int mEpoll;
    const int mWakeFd;
    const int mTimerFd;

    // Guards the source table, the deferred work, the timers and the pool's counts. Never held
    // while a source runs or deferred work is done. Taken before nothing else.
    mutable Mutex mLock;
    Condition mBusyChanged;
    // Owning references of the registered sources, by address (the epoll data).
    std::unordered_map<PollSource*, std::shared_ptr<PollSource>> mSources GUARDED_BY(mLock);
    std::vector<std::function<void()>> mDeferred GUARDED_BY(mLock);
    std::multimap<Clock::time_point, std::function<void()>> mTimers GUARDED_BY(mLock);
    bool mStarted GUARDED_BY(mLock) = false;
    size_t mMaxThreads GUARDED_BY(mLock) = 15;
    bool mMaxThreadsSet GUARDED_BY(mLock) = false;  // by the program: no surge past it
    size_t mSpawned GUARDED_BY(mLock) = 0;
    bool mSpawnFailing GUARDED_BY(mLock) = false;  // the last start failed (logged once)
    // Pool threads handling an event now; mBusyChanged is signalled under mLock when it drops
    // to 0 during exit.
    std::atomic<int> mBusyCount{0};
    // Pool threads waiting in epoll_wait now (spawned and joined ones).
    std::atomic<int> mIdle{0};
    // Pool threads sitting on a channel now (see beginSitting).
    std::atomic<int> mSitting{0};
    // Spawned threads beyond mMaxThreads now (mSpawned - mMaxThreads when positive); changed
    // under mLock, read without it to choose how long a spawned thread waits in epoll.
    std::atomic<int> mSurplus{0};
    // Set by the exit handler: threads park instead of taking new events.
    std::atomic<bool> mExiting{false};
};

}  // namespace android::rpc
