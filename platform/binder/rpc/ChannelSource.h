#pragma once

// The poll sources of the transport: a service's listening socket, and a channel served by this
// process's binder threads. Both run on the pool thread that got their event (see Runtime).

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <unordered_map>

#include <binder/IBinder.h>
#include <utils/Mutex.h>

#include "Channel.h"
#include "Runtime.h"

namespace android::rpc {

class Session;

// A served channel. Before its hello the channel belongs to no session; an accepted connection
// learns from its hello whether it opens a session, joins one as a served channel, or is a
// reverse channel (then the session takes it as a caller channel and the source ends).
// Holds the session strongly on the service side (a connected client keeps its session) and
// weakly on the client side (the session lives for its proxies and exports).
//
// Watchdog (accepted connections only): a connection that has not said hello within
// Limits::helloTimeout(), or that holds part of a frame for Limits::frameTimeout(), is shut down
// from a timer and then dropped by its own source. At most Limits::kMaxPendingHellosPerUid
// connections of one user may be waiting for their hello at once; more are refused.
class ChannelSource : public PollSource, public std::enable_shared_from_this<ChannelSource> {
public:
    // An accepted connection to the service `root`. False from admit(): refused.
    ChannelSource(std::shared_ptr<Channel> channel, sp<IBinder> root);
    // A client's reverse channel of `session`.
    ChannelSource(std::shared_ptr<Channel> channel, const std::shared_ptr<Session>& session);
    ~ChannelSource() override;

    // For an accepted connection, before it is watched: counts it as waiting for its hello and
    // starts its deadline. False when its user already has too many waiting.
    [[nodiscard]] bool admit();

    int fd() const override { return mChannel->fd(); }
    uid_t peerUid() const { return mChannel->peerUid(); }
    Next onEvent() override;

    // Service side: the live session with `token` whose peer is `pid`, or null.
    static std::shared_ptr<Session> findSession(uint64_t token, pid_t pid);
    // Removes `session` from the table; another session that holds `token` (a hello that
    // reused it was refused) keeps it.
    static void forgetSession(uint64_t token, const std::weak_ptr<Session>& session);

    // How long a binder thread stays blocked on a served channel after a message, and the
    // slices in which it reads meanwhile: between slices it looks whether another thread still
    // waits in epoll, and goes back there at once when none does.
    // A client's thread sits longer on the channel that brings it the service's callbacks: a
    // service delivers an event to many clients one after another, so the next one may come
    // only after the others have been told. There a slice that passes without a message
    // doubles the next (up to kMaxCallbackSliceMs), as long as the pool can still start a
    // thread, so that a thread leaving epoll gets a successor without a sitter's help; one that
    // passes while the pool is at its maximum brings the slices back to kSitSliceMs. The
    // slice is kept across messages, so events that come more often than it is long wake the
    // thread only for themselves (and cost no system call to set it); a sitter whose pool
    // fills up notices within its slice, at most kMaxCallbackSliceMs (and a quiet sit may
    // last that much longer than kCallbackSitTimeoutMs). The cap is well above the gap between
    // two events for one client when a service tells hundreds of clients in turn (tens of
    // milliseconds on a slow machine): a cap inside that gap wakes the thread once more per event.
    static constexpr int kSitTimeoutMs = 10;
    static constexpr int kCallbackSitTimeoutMs = 250;
    static constexpr int kSitSliceMs = 2;
    static constexpr int kMaxCallbackSliceMs = 128;
    // An accepted connection is sat on only once its peer has sent this many frames (its hello
    // and a first call, then more): a burst of new clients that each make one call is served
    // from epoll and does not hold (or grow) a thread per client.
    static constexpr uint64_t kFramesBeforeSitting = 3;

private:
    // Reads the hello. False: drop the channel.
    bool handshake();
    bool serve(Session* session);
    void leavePending();
    // After an event: starts the partial-frame deadline if part of a frame waits.
    void watchStall();
    // Sets the channel's receive timeout (the sitting slice), with a system call only when it
    // changes.
    void setSlice(int ms);
    void checkDeadline(Runtime::Clock::time_point since, const char* what);

    const std::shared_ptr<Channel> mChannel;
    const sp<IBinder> mRoot;
    std::shared_ptr<Session> mSession;
    std::weak_ptr<Session> mWeakSession;
    const int mSitTimeoutMs;     // how long a thread sits on a quiet channel
    const bool mGrowSlices;      // the callback channel: quiet slices grow (see above)
    int mSliceMs = kSitSliceMs;  // the channel's receive timeout now (owner thread only)
    bool mPending = false;       // counted as waiting for a hello (owner thread only)
    uint64_t mStallFrames = 0;   // frames read when the partial-frame wait began (owner only)
    // When the frame now in progress began to arrive (steady clock, ns), or 0. Written by the
    // thread handling the source, read by the watchdog timer.
    std::atomic<int64_t> mStalledSince{0};
};

// A service's listening socket; accepts connections and watches them. When the process runs
// out of descriptors it stops accepting for Limits::kAcceptBackoff (the connections wait in
// the backlog) instead of retrying at once.
class ListenerSource : public PollSource, public std::enable_shared_from_this<ListenerSource> {
public:
    // Takes ownership of the listening socket.
    ListenerSource(int fd, sp<IBinder> service);
    ~ListenerSource() override;
    int fd() const override { return mFd; }
    Next onEvent() override;
    // Stops accepting; the source goes at its next event.
    void stop();

private:
    const int mFd;
    const sp<IBinder> mService;
    std::atomic<bool> mStopped{false};
};

}  // namespace android::rpc
