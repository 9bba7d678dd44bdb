#pragma once

// The poll sources of the transport: a service's listening socket, and a channel served by this
// process's binder threads. Both run on the pool thread that got their event (see Runtime).

#include <stdint.h>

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
class ChannelSource : public PollSource {
public:
    // An accepted connection to the service `root`.
    ChannelSource(std::shared_ptr<Channel> channel, sp<IBinder> root);
    // A client's reverse channel of `session`.
    ChannelSource(std::shared_ptr<Channel> channel, const std::shared_ptr<Session>& session);

    int fd() const override { return mChannel->fd(); }
    bool onEvent() override;

    // Service side: the live session with `token` whose peer is `pid`, or null.
    static std::shared_ptr<Session> findSession(uint64_t token, pid_t pid);
    static void forgetSession(uint64_t token);

    // How long a binder thread stays blocked on a served channel after a message.
    static constexpr int kSitTimeoutMs = 10;

private:
    // Reads the hello. False: drop the channel.
    bool handshake();
    bool serve(Session* session);

    const std::shared_ptr<Channel> mChannel;
    const sp<IBinder> mRoot;
    std::shared_ptr<Session> mSession;
    std::weak_ptr<Session> mWeakSession;
};

// A service's listening socket; accepts connections and watches them.
class ListenerSource : public PollSource {
public:
    // Takes ownership of the listening socket.
    ListenerSource(int fd, sp<IBinder> service);
    ~ListenerSource() override;
    int fd() const override { return mFd; }
    bool onEvent() override;
    // Stops accepting; the source goes at its next event.
    void stop();

private:
    const int mFd;
    const sp<IBinder> mService;
    std::atomic<bool> mStopped{false};
};

}  // namespace android::rpc
