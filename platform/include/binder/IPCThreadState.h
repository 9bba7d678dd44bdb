#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <vector>

namespace android {

namespace rpc {
class Channel;
class Session;
}  // namespace rpc

// Per-thread binder state: who is calling the thread right now, and which connections the thread
// is using in its current call chain. One object per thread; only its own thread uses it.
class IPCThreadState {
public:
    // This thread's state, created on first use.
    static IPCThreadState* self();

    // While the thread serves a synchronous call: the caller's process and user id as the kernel
    // reported them for the connection. For a one-way call the pid is 0. Outside a call: this
    // process's own ids.
    pid_t getCallingPid() const;
    uid_t getCallingUid() const;
    // Sets the calling identity to this process's own and returns a token for
    // restoreCallingIdentity().
    int64_t clearCallingIdentity();
    void restoreCallingIdentity(int64_t token);

    // Makes this thread a binder thread of the process: it serves incoming calls until the
    // process ends. Never returns.
    void joinThreadPool(bool isMain = true);
    // Every command is written as it is made; nothing is ever pending. Kept for callers of the
    // platform's API.
    void flushCommands();

    // Transport internals. A call chain entry: the thread serves a call that came in on
    // `channel` of `session` (or waits on it).
    struct ChainLink {
        rpc::Session* session;
        rpc::Channel* channel;
    };
    // The channel of `session` this thread is using in its current chain, or null.
    rpc::Channel* chainChannel(const rpc::Session* session) const;
    void pushChain(rpc::Session* session, rpc::Channel* channel, pid_t pid, uid_t uid);
    void popChain();
    bool isPoolThread() const { return mPoolThread; }
    void setPoolThread() { mPoolThread = true; }

private:
    IPCThreadState();

    struct Frame {
        ChainLink link;
        pid_t savedPid;
        uid_t savedUid;
    };

    pid_t mCallingPid;
    uid_t mCallingUid;
    std::vector<Frame> mChain;
    bool mPoolThread = false;

    friend struct IPCThreadStateHolder;
};

}  // namespace android
