#define LOG_TAG "binder-session"

// Sessions: the tables of exported objects and imported proxies, and their reference counts.

#include "Session.h"

#include <binder/BpBinder.h>
#include <log/log.h>

#include <atomic>

#include "Runtime.h"

namespace android::rpc {

namespace {

// Sessions whose proxies a forked child let go of, kept until the child ends. The child never
// destroys one: a session's destructor takes its lock and the runtime's tables, which a thread
// of the parent may have held at the fork, and destroys condition variables that such a thread
// may have been waiting on (their destruction would wait for it for ever). Reachable from here,
// so not a leak. Pushed without a lock: the child may have threads of its own.
struct KeptInChild {
    std::shared_ptr<Session> session;
    KeptInChild* next;
};
std::atomic<KeptInChild*> sKeptInChild{nullptr};

void keepInChild(std::shared_ptr<Session> session) {
    auto* kept = new KeptInChild{std::move(session), sKeptInChild.load()};
    while (!sKeptInChild.compare_exchange_weak(kept->next, kept)) {
    }
}

}  // namespace

// A dead session exports nothing: its table went with it, and nothing would ever release an
// entry made now (an object holding a proxy of this session would keep both for good).
status_t Session::exportObject(const sp<IBinder>& binder, uint64_t* id) {
    FutexLock::Autolock lock(mLock);
    if (mDead) return DEAD_OBJECT;
    auto known = mExportIds.find(binder.get());
    if (known != mExportIds.end()) {
        ++mExports[known->second].refs;
        *id = known->second;
        return OK;
    }
    *id = mNextExportId++;
    mExportIds.emplace(binder.get(), *id);
    mExports.emplace(*id, Export{binder, 1});
    if (mIsClient && mSelfWhileExporting == nullptr) mSelfWhileExporting = shared_from_this();
    return OK;
}

IBinder* Session::lookupExport(uint64_t id, IBinder* heldRoot, sp<IBinder>* holder, bool* dead) {
    // Relaxed: the flag orders nothing. A release or a death that clears it while this call goes
    // ahead is ordered after the call, as if the call had taken the lock first.
    if (id == 0 && heldRoot != nullptr && heldRoot == mRootObject &&
        mRootExported.load(std::memory_order_relaxed)) {
        return heldRoot;
    }
    FutexLock::Autolock lock(mLock);
    *dead = mDead;
    auto it = mExports.find(id);
    if (it == mExports.end()) return nullptr;
    *holder = it->second.binder;
    return holder->get();
}

// A proxy sent back to its owner carries one reference with it: the sender counts it as
// received (so its final release includes it) and the owner counts it when the frame arrives.
// The release and the frame may arrive in either order (they travel on different channels), so
// an owner's count may dip below zero for a moment; the object goes when the count reaches zero
// on the owner's receiving side, never when the owner sends.
uint64_t Session::returnProxy(BpBinder* proxy) {
    FutexLock::Autolock lock(mLock);
    ++proxy->receivedRefs;
    return proxy->remoteId();
}

sp<IBinder> Session::takeBackExport(uint64_t id) {
    sp<IBinder> binder;
    std::shared_ptr<Session> self;
    {
        FutexLock::Autolock lock(mLock);
        auto it = mExports.find(id);
        if (it == mExports.end()) return nullptr;
        binder = it->second.binder;
        if (++it->second.refs == 0) self = eraseExportLocked(it);
    }
    return binder;
}

bool Session::releaseExport(uint64_t id, uint64_t refs) {
    sp<IBinder> released;
    std::shared_ptr<Session> self;
    {
        FutexLock::Autolock lock(mLock);
        if (mDead) return true;  // the exports went with the session
        auto it = mExports.find(id);
        if (it == mExports.end() || refs > kMaxRefs) return false;
        it->second.refs -= static_cast<int64_t>(refs);
        if (it->second.refs != 0) return true;
        released = it->second.binder;
        self = eraseExportLocked(it);
    }
    // `released` and `self` go here, outside the lock; a caller up the stack keeps this session.
    return true;
}

std::shared_ptr<Session> Session::eraseExportLocked(
        std::unordered_map<uint64_t, Export>::iterator it) {
    if (it->first == 0) mRootExported.store(false, std::memory_order_relaxed);
    mExportIds.erase(it->second.binder.get());
    mExports.erase(it);
    return mExports.empty() ? std::move(mSelfWhileExporting) : nullptr;
}

sp<IBinder> Session::importProxy(uint64_t id) {
    FutexLock::Autolock lock(mLock);
    Import& entry = mImports[id];
    if (sp<BpBinder> existing = entry.ref.promote(); existing != nullptr) {
        ++existing->receivedRefs;
        return existing;
    }
    // A proxy that lost its last reference but is not gone yet still releases its own count.
    sp<BpBinder> proxy = sp<BpBinder>::make(shared_from_this(), id);
    entry.proxy = proxy.get();
    entry.ref = proxy;
    return proxy;
}

void Session::proxyDestroyed(BpBinder* proxy) {
    // A forked child owns nothing of the session: it sends no release (its descriptors are dead
    // sockets, and a failed write would end the session there) and takes no lock of it.
    if (Runtime::isForkedChild()) {
        keepInChild(shared_from_this());
        return;
    }
    FrameHeader release = makeHeader(FrameType::kRelease, 0, 0, 0);
    release.target = proxy->remoteId();
    std::shared_ptr<Channel> channel;
    {
        FutexLock::Autolock lock(mLock);
        auto it = mImports.find(proxy->remoteId());
        if (it != mImports.end() && it->second.proxy == proxy) mImports.erase(it);
        if (mDead) return;
        release.code = static_cast<uint32_t>(proxy->receivedRefs);
        // Like a one-way call, a release goes out only on a channel this thread holds (the
        // peer runs the object's destructor where it reads it). A destructor does not wait for
        // one: with none idle, the release waits for the next channel given back.
        if (mIdle.empty()) {
            mPendingReleases.push_back(release);
            return;
        }
        channel = std::move(mIdle.back());
        mIdle.pop_back();
    }
    if (channel->writeFrame(release, nullptr, nullptr, nullptr) != OK) {
        die(nullptr);
        return;
    }
    releaseCallerChannel(std::move(channel));
}

}  // namespace android::rpc
