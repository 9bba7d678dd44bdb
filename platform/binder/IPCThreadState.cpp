/*
 * Keeps, for each thread, the identity of the current caller and a stack of the sessions and
 * channels in use on it. self() creates the state on first use; pushChain installs a caller's pid
 * and uid, and popChain restores those it replaced, so the two must be paired.
 */
#include <binder/IPCThreadState.h>

#include <unistd.h>

#include <memory>

#include "ThreadSlot.h"
#include "backend/Backend.h"

namespace android {

struct IPCThreadStateHolder {
    IPCThreadState state;
};

namespace {
__attribute__((noinline)) IPCThreadState* makeSelf() {
    return &ThreadSlot<IPCThreadStateHolder>::install(std::make_unique<IPCThreadStateHolder>())
                    ->state;
}
}  // namespace

IPCThreadState* IPCThreadState::self() {
    // Read once or twice on every call: the slot's pointer, no call (see ThreadSlot.h).
    if (IPCThreadStateHolder* holder = ThreadSlot<IPCThreadStateHolder>::get()) {
        return &holder->state;
    }
    return makeSelf();
}

IPCThreadState::IPCThreadState() : mCallingPid(getpid()), mCallingUid(getuid()) {
    mChain.reserve(8);
}

pid_t IPCThreadState::getCallingPid() const {
    return mCallingPid;
}

uid_t IPCThreadState::getCallingUid() const {
    return mCallingUid;
}

int64_t IPCThreadState::clearCallingIdentity() {
    // The uid fills the high 32 bits and the pid the low ones: uid 1000 and pid 42 give
    // 0x3E80000002A. The unsigned cast keeps a negative pid from spreading into the uid.
    int64_t token = (static_cast<int64_t>(mCallingUid) << 32) | static_cast<uint32_t>(mCallingPid);
    mCallingPid = getpid();
    mCallingUid = getuid();
    return token;
}

void IPCThreadState::restoreCallingIdentity(int64_t token) {
    mCallingUid = static_cast<uid_t>(static_cast<uint64_t>(token) >> 32);
    mCallingPid = static_cast<pid_t>(static_cast<uint32_t>(token));
}

void IPCThreadState::joinThreadPool(bool isMain) {
    backend::current().joinThreadPool(isMain);
}

void IPCThreadState::flushCommands() {}

rpc::Channel* IPCThreadState::chainChannel(const rpc::Session* session) const {
    // Searched from the newest frame, so a session entered twice yields its innermost channel.
    for (auto it = mChain.rbegin(); it != mChain.rend(); ++it) {
        if (it->link.session == session) return it->link.channel;
    }
    return nullptr;
}

void IPCThreadState::pushChain(rpc::Session* session, rpc::Channel* channel, pid_t pid, uid_t uid) {
    mChain.push_back(Frame{{session, channel}, mCallingPid, mCallingUid});
    mCallingPid = pid;
    mCallingUid = uid;
}

// Needs a frame on the chain: back() on an empty vector is undefined.
void IPCThreadState::popChain() {
    mCallingPid = mChain.back().savedPid;
    mCallingUid = mChain.back().savedUid;
    mChain.pop_back();
}

}  // namespace android
