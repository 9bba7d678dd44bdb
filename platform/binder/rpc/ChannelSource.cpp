#define LOG_TAG "binder-session"

#include "ChannelSource.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <log/log.h>

#include "Limits.h"
#include "Session.h"

namespace android::rpc {

namespace {

// Service-side sessions by token, for channels that join them. Immortal: binder threads may
// still use it while the process exits.
struct SessionTable {
    Mutex lock;
    std::unordered_map<uint64_t, std::weak_ptr<Session>> sessions GUARDED_BY(lock);
};

SessionTable& sessionTable() {
    static SessionTable* const sTable = new SessionTable();
    return *sTable;
}

// Accepted connections that have not said hello yet, per peer user. Immortal.
struct PendingHellos {
    Mutex lock;
    std::unordered_map<uid_t, size_t> byUid GUARDED_BY(lock);
};

PendingHellos& pendingHellos() {
    static PendingHellos* const sPending = new PendingHellos();
    return *sPending;
}

int64_t steadyNanos(Runtime::Clock::time_point when) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
}

// How long a read by a caller on the service side blocks before it looks at its deadline.
int callbackSliceMs() {
    const long long quarter = Limits::callbackTimeout().count() / 4;
    return static_cast<int>(std::clamp<long long>(quarter, 1, 250));
}

}  // namespace

ChannelSource::ChannelSource(std::shared_ptr<Channel> channel, sp<IBinder> root)
    : mChannel(std::move(channel)),
      mRoot(std::move(root)),
      mSitTimeoutMs(kSitTimeoutMs),
      mGrowSlices(false) {
    mChannel->setReceiveTimeout(kSitSliceMs);
}

ChannelSource::ChannelSource(std::shared_ptr<Channel> channel,
                             const std::shared_ptr<Session>& session)
    : mChannel(std::move(channel)),
      mWeakSession(session),
      mSitTimeoutMs(kCallbackSitTimeoutMs),
      mGrowSlices(true) {
    mChannel->setReceiveTimeout(kSitSliceMs);
}

ChannelSource::~ChannelSource() {
    leavePending();
}

bool ChannelSource::admit() {
    {
        PendingHellos& pending = pendingHellos();
        Mutex::Autolock lock(pending.lock);
        size_t& count = pending.byUid[mChannel->peerUid()];
        if (count >= Limits::kMaxPendingHellosPerUid) return false;
        ++count;
    }
    mPending = true;
    const auto since = Runtime::Clock::now();
    mStalledSince = steadyNanos(since);
    std::weak_ptr<ChannelSource> weak = weak_from_this();
    Runtime::get().runAt(since + Limits::helloTimeout(), [weak, since] {
        if (auto self = weak.lock()) self->checkDeadline(since, "no hello");
    });
    return true;
}

void ChannelSource::leavePending() {
    if (!mPending) return;
    mPending = false;
    PendingHellos& pending = pendingHellos();
    Mutex::Autolock lock(pending.lock);
    auto it = pending.byUid.find(mChannel->peerUid());
    if (it != pending.byUid.end() && --it->second == 0) pending.byUid.erase(it);
}

// Runs on the timer: shuts the connection down when the wait that began at `since` is still
// the one in progress. The source's own thread then sees the end of the stream and drops it.
void ChannelSource::checkDeadline(Runtime::Clock::time_point since, const char* what) {
    if (mStalledSince.load() != steadyNanos(since)) return;
    ALOGE("dropping connection from pid %d: %s in time", mChannel->peerPid(), what);
    mChannel->shutdown();
}

void ChannelSource::watchStall() {
    if (mRoot == nullptr || mPending) return;
    if (!mChannel->hasPartialFrame()) {
        mStalledSince = 0;
        return;
    }
    if (mStalledSince.load() != 0 && mChannel->framesRead() == mStallFrames) return;
    const auto since = Runtime::Clock::now();
    mStallFrames = mChannel->framesRead();
    mStalledSince = steadyNanos(since);
    std::weak_ptr<ChannelSource> weak = weak_from_this();
    Runtime::get().runAt(since + Limits::frameTimeout(), [weak, since] {
        if (auto self = weak.lock()) self->checkDeadline(since, "no whole frame");
    });
}

std::shared_ptr<Session> ChannelSource::findSession(uint64_t token, pid_t pid) {
    SessionTable& table = sessionTable();
    Mutex::Autolock lock(table.lock);
    auto it = table.sessions.find(token);
    if (it == table.sessions.end()) return nullptr;
    std::shared_ptr<Session> session = it->second.lock();
    if (session == nullptr || session->peerPid() != pid) return nullptr;
    return session;
}

void ChannelSource::forgetSession(uint64_t token, const std::weak_ptr<Session>& session) {
    SessionTable& table = sessionTable();
    Mutex::Autolock lock(table.lock);
    auto it = table.sessions.find(token);
    // Compared by owner, not locked: a reference taken here could be the last one, and a
    // session's destructor comes back here.
    if (it != table.sessions.end() && !it->second.owner_before(session) &&
        !session.owner_before(it->second)) {
        table.sessions.erase(it);
    }
}

PollSource::Next ChannelSource::onEvent() {
    bool keep;
    if (mRoot != nullptr && mSession == nullptr) {
        keep = handshake();
    } else {
        std::shared_ptr<Session> session = mSession != nullptr ? mSession : mWeakSession.lock();
        keep = session != nullptr && serve(session.get());
    }
    if (!keep) return Next::kDrop;
    watchStall();
    return Next::kWait;
}

// Serves what has arrived, then stays on the channel, blocked in its read, while another binder
// thread watches the epoll set: a peer calling again soon is served by a thread woken straight
// from the socket, which is markedly cheaper than a wake through epoll. After kSitTimeoutMs
// without a message, or within a slice of the last other thread leaving epoll, the thread goes
// back to the pool. A service's thread sits only on a peer that has called more than once.
// A frame still arriving after a slice ends the sit (and none begins while one is arriving):
// a peer that sends it a byte at a time would otherwise keep the thread reading it, and the
// frame's deadline (watchStall) starts only once the thread has left.
bool ChannelSource::serve(Session* session) {
    // mRoot (the service, on an accepted connection) is held for as long as this source is.
    IBinder* const heldRoot = mRoot.get();
    if (!session->serveAvailable(mChannel.get(), heldRoot)) return false;
    if (mRoot != nullptr && mChannel->framesRead() < kFramesBeforeSitting) return true;
    if (mChannel->hasPartialFrame()) return true;
    Runtime& runtime = Runtime::get();
    if (!runtime.anotherThreadWaits()) return true;
    // While this thread reads the channel itself, the epoll set need not hear of its messages.
    runtime.unwatchWhileHandling(this);
    runtime.beginSitting();
    bool alive = true;
    Channel::ReadBound bound;
    bound.partial = std::chrono::milliseconds(mSliceMs);
    for (int quietMs = 0; alive && quietMs < mSitTimeoutMs && runtime.anotherThreadWaits();) {
        switch (session->serveOne(mChannel.get(), true, heldRoot, &bound)) {
            case Session::ServeResult::kServed:
                quietMs = 0;
                break;
            case Session::ServeResult::kNothing:
                if (mChannel->hasPartialFrame()) {
                    quietMs = mSitTimeoutMs;  // ends the sit: the frame is left to epoll
                    break;
                }
                quietMs += mSliceMs;
                if (mGrowSlices) {
                    const int next = runtime.hasRoomToGrow()
                                             ? std::min(mSliceMs * 2, kMaxCallbackSliceMs)
                                             : kSitSliceMs;
                    setSlice(next);
                    bound.partial = std::chrono::milliseconds(mSliceMs);
                }
                break;
            case Session::ServeResult::kFinished:
                alive = false;
                break;
        }
    }
    runtime.endSitting();
    return alive;
}

void ChannelSource::setSlice(int ms) {
    if (ms == mSliceMs) return;
    mSliceMs = ms;
    mChannel->setReceiveTimeout(ms);
}

bool ChannelSource::handshake() {
    FrameView frame;
    const char* why = nullptr;
    switch (mChannel->readFrame(false, &frame, &why)) {
        case Channel::ReadResult::kWouldBlock:
            return true;
        case Channel::ReadResult::kClosed:
            return false;
        case Channel::ReadResult::kMalformed:
            ALOGE("dropping connection from pid %d: %s", mChannel->peerPid(), why);
            return false;
        case Channel::ReadResult::kFrame:
            break;
    }
    leavePending();
    mStalledSince = 0;
    if (static_cast<FrameType>(frame.header.type) != FrameType::kHello) {
        ALOGE("dropping connection from pid %d: no hello", mChannel->peerPid());
        return false;
    }
    const uint64_t token = frame.header.target;
    const pid_t pid = mChannel->peerPid();
    auto role = static_cast<ChannelRole>(frame.header.code);
    // mSession is set before the channel is published (to the session, or to the peer by the
    // acknowledgement): from then on the next event of this source may run on another thread,
    // which must find the session.
    if (role == ChannelRole::kNewSession) {
        mSession = std::make_shared<Session>(token, pid, mRoot);
        bool taken;
        {
            SessionTable& table = sessionTable();
            Mutex::Autolock lock(table.lock);
            taken = !table.sessions.emplace(token, mSession).second;
        }
        if (taken) {
            ALOGE("dropping connection from pid %d: session token in use", pid);
            mSession = nullptr;  // outside the table's lock: the destructor takes it
            return false;
        }
        mSession->addServedChannel(mChannel);
        FrameHeader ack = makeHeader(FrameType::kHelloAck, 0, 0, 0);
        if (mChannel->writeFrame(ack, nullptr, nullptr, nullptr) != OK) {
            mSession->die(nullptr);
            return false;
        }
    } else {
        std::shared_ptr<Session> session = findSession(token, pid);
        if (session == nullptr) {
            ALOGE("dropping connection from pid %d: unknown session", pid);
            return false;
        }
        if (role == ChannelRole::kJoinReverse) {
            // Acknowledged before it can carry a call, so the client reads the answer first.
            FrameHeader ack = makeHeader(FrameType::kHelloAck, 0, 0, 0);
            if (mChannel->writeFrame(ack, nullptr, nullptr, nullptr) != OK) return false;
            // This process waits for replies on it, looking at its deadline between reads.
            mChannel->setReceiveTimeout(callbackSliceMs());
            if (!session->addJoinedChannel(mChannel, role)) {
                ALOGE("dropping connection from pid %d: too many channels", pid);
            }
            return false;  // this process calls on it; the session owns it now
        }
        mSession = std::move(session);
        if (!mSession->addJoinedChannel(mChannel, role)) {
            ALOGE("dropping connection from pid %d: too many channels", pid);
            return false;
        }
    }
    return serve(mSession.get());
}

ListenerSource::ListenerSource(int fd, sp<IBinder> service)
    : mFd(fd), mService(std::move(service)) {
    Runtime::registerDescriptor(mFd);
}

ListenerSource::~ListenerSource() {
    Runtime::unregisterDescriptor(mFd);
    close(mFd);
}

void ListenerSource::stop() {
    mStopped = true;
    ::shutdown(mFd, SHUT_RDWR);
}

PollSource::Next ListenerSource::onEvent() {
    if (mStopped) return Next::kDrop;
    int fd = accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
            static std::atomic<uint64_t> sLogged{0};
            if (worthLogging(&sLogged)) {
                ALOGE("cannot accept connections: %s; pausing for %lld ms", strerror(error),
                      static_cast<long long>(Limits::kAcceptBackoff.count()));
            }
            std::weak_ptr<ListenerSource> weak = weak_from_this();
            Runtime::get().runAt(Runtime::Clock::now() + Limits::kAcceptBackoff, [weak] {
                if (auto self = weak.lock()) Runtime::get().resume(self.get());
            });
            return Next::kPause;
        }
        return error == EAGAIN || error == EINTR || error == ECONNABORTED ? Next::kWait
                                                                          : Next::kDrop;
    }
    auto channel = std::make_shared<Channel>(fd);
    channel->setWriteTimeout(Limits::writeTimeout());
    auto source = std::make_shared<ChannelSource>(std::move(channel), mService);
    if (!source->admit()) {
        static std::atomic<uint64_t> sRefused{0};
        if (worthLogging(&sRefused)) {
            ALOGE("refusing a connection from uid %d: too many connections without a hello",
                  static_cast<int>(source->peerUid()));
        }
        return Next::kWait;
    }
    Runtime::get().watch(std::move(source));
    return Next::kWait;
}

}  // namespace android::rpc
