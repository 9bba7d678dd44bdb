#include <binder/IPCThreadState.h>

#include <unistd.h>

#include <memory>

#include "backend/Backend.h"

namespace android {

struct IPCThreadStateHolder {
    IPCThreadState state;
};

namespace {
// The calling thread's state, read once or twice on every call: an initial-exec pointer at a
// fixed offset from the thread pointer (this library is linked by the programs that use it, not
// loaded later), trivially destructible so that reading it needs no guard variable (a
// thread_local with a destructor gets one, and the compiler reaches it through __tls_get_addr
// whatever model the variable asks for).
__attribute__((tls_model("initial-exec"))) thread_local IPCThreadState* tState = nullptr;

// Owns the state and destroys it when the thread exits; touched only when the state is made.
struct StateOwner {
    std::unique_ptr<IPCThreadStateHolder> holder;
    ~StateOwner() {
        holder.reset();
        tState = nullptr;
    }
};
thread_local StateOwner tOwner;

__attribute__((noinline)) IPCThreadState* makeSelf() {
    tOwner.holder = std::make_unique<IPCThreadStateHolder>();
    tState = &tOwner.holder->state;
    return tState;
}
}  // namespace

IPCThreadState* IPCThreadState::self() {
    if (IPCThreadState* state = tState; state != nullptr) return state;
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

void IPCThreadState::popChain() {
    mCallingPid = mChain.back().savedPid;
    mCallingUid = mChain.back().savedUid;
    mChain.pop_back();
}

}  // namespace android
