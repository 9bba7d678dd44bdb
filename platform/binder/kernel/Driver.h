#pragma once

// The process's connection to the kernel's binder driver: the device file and its mapped
// receive buffer, the proxies of remote objects (by driver handle), and the command loop that
// every thread of the process runs while it calls or serves.
//
// References: a proxy holds one strong driver reference on its handle (BC_ACQUIRE when it is
// made, BC_RELEASE when it goes); a handle has one death notice while any proxy of it lives. A
// local object the driver knows is held by the driver's own counts: BR_INCREFS and BR_ACQUIRE take
// a weak and a strong reference on it, BR_DECREFS and BR_RELEASE drop them. In a parcel a local
// object is written with its weak-reference record as the node's identity and the object itself as
// the cookie; the sending parcel keeps the object alive until the driver has told the sending
// thread about the node (node work comes before the transaction's completion).
//
// Ownership: proxies hold the driver (shared_ptr); the driver holds its proxies weakly. The driver
// of a process is never destroyed. A child forked after it was opened lets go of the device at
// once and may not use binder (checkNotForkedChild): it execs a new program for that.
//
// Threading: safe to use from any thread. mLock guards the proxy tables and is held while a
// proxy's acquire or release is written, so that the two never cross; it is never held while
// calling out (transactions, destructors, death recipients).

#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <unordered_map>

#include <binder/IBinder.h>
#include <binder/Parcel.h>
#include <utils/Mutex.h>

#include "../backend/Backend.h"

namespace android::kernel {

class Driver : public backend::Connection, public std::enable_shared_from_this<Driver> {
public:
    // The size of the receive buffer mapped from the device.
    static constexpr size_t kMapSize = 1024 * 1024 - 2 * 4096;
    // The pool's maximum set at open: this many pool threads in all, the first one (which enters
    // the looper by itself) and up to kDefaultMaxThreads - 1 that the driver asks for, which is
    // the number BINDER_SET_MAX_THREADS is given (it counts only those). The socket runtime's
    // pool has the same maximum.
    static constexpr size_t kDefaultMaxThreads = 15;

    // Opens `device`; null (logged) when it cannot be opened, mapped or speaks another protocol.
    static std::shared_ptr<Driver> open(const std::string& device);
    ~Driver() override;

    const std::string& device() const { return mDevice; }
    int fd() const { return mFd; }
    pid_t pid() const { return mPid; }

    status_t transact(uint64_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                      uint32_t flags) override;
    bool isObjectAlive(uint64_t handle) override EXCLUDES(mLock);
    // Every proxy's handle has its death notice from the start.
    void watchForDeath(uint64_t /*handle*/) override {}
    void proxyDestroyed(BpBinder* proxy) override EXCLUDES(mLock);

    // The proxy of `handle`, made (with its reference and death notice) when none is alive.
    sp<IBinder> proxyFor(uint32_t handle) EXCLUDES(mLock);
    // A death notice arrived: marks the handle dead and runs the proxy's recipients.
    void deathArrived(uint64_t cookie) EXCLUDES(mLock);

    // The driver took (+1) or dropped (-1) a reference on our object `object`. Recorded so that
    // what the driver holds stays reachable from here (leak checkers see it, and so does a
    // debugger); the references themselves are taken on the object.
    void noteDriverReference(const void* object, int delta) EXCLUDES(mLock);

    // `maxThreads` pool threads in all, as for kDefaultMaxThreads; false for 0 or when the driver
    // refuses.
    bool setMaxThreads(size_t maxThreads);
    void startThreadPool() EXCLUDES(mLock);
    // Starts one more pool thread (asked for by the driver). When the process cannot start a
    // thread now, the failure is logged and the pool keeps the threads it has.
    void spawnPoolThread(bool isMain);
    [[noreturn]] void joinThreadPool(bool isMain);

    // Writes commands now, without reading.
    status_t writeCommands(const void* commands, size_t size);

private:
    Driver(std::string device, int fd, void* map);

    // What this process holds on one handle: one strong reference per proxy object (a proxy
    // that is going may overlap the next one made for the handle) and one death notice.
    struct HandleState {
        BpBinder* current = nullptr;  // the proxy handed out, null once it goes
        wp<BpBinder> ref;
        int proxies = 0;
        uint64_t cookie = 0;
        bool dead = false;
    };

    const std::string mDevice;
    const int mFd;
    void* const mMap;
    const pid_t mPid;

    mutable Mutex mLock;
    std::unordered_map<uint32_t, HandleState> mHandles GUARDED_BY(mLock);
    std::unordered_map<uint64_t, uint32_t> mCookies GUARDED_BY(mLock);  // death cookie to handle
    std::unordered_map<const void*, int> mDriverReferences GUARDED_BY(mLock);
    uint64_t mNextCookie GUARDED_BY(mLock) = 1;
    bool mPoolStarted GUARDED_BY(mLock) = false;
    size_t mSpawned GUARDED_BY(mLock) = 0;
};

// The driver of this process for `device`, opened at the first call.
std::shared_ptr<Driver> driverFor(const std::string& device);

// Ends the process with a clear message when it is a child forked after the driver was opened:
// the connection belongs to the parent (the child's copies of it are let go at the fork).
void checkNotForkedChild();

}  // namespace android::kernel
