#define LOG_TAG "binder-session"

#include "ChannelSource.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <log/log.h>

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

}  // namespace

ChannelSource::ChannelSource(std::shared_ptr<Channel> channel, sp<IBinder> root)
    : mChannel(std::move(channel)), mRoot(std::move(root)) {
    mChannel->setReceiveTimeout(kSitTimeoutMs);
}

ChannelSource::ChannelSource(std::shared_ptr<Channel> channel,
                             const std::shared_ptr<Session>& session)
    : mChannel(std::move(channel)), mWeakSession(session) {
    mChannel->setReceiveTimeout(kSitTimeoutMs);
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

void ChannelSource::forgetSession(uint64_t token) {
    SessionTable& table = sessionTable();
    Mutex::Autolock lock(table.lock);
    table.sessions.erase(token);
}

bool ChannelSource::onEvent() {
    if (mRoot != nullptr && mSession == nullptr) return handshake();
    std::shared_ptr<Session> session = mSession != nullptr ? mSession : mWeakSession.lock();
    if (session == nullptr) return false;
    return serve(session.get());
}

// Serves what has arrived, then stays on the channel, blocked in its read, while another binder
// thread watches the epoll set: a peer calling again soon is served by a thread woken straight
// from the socket, which is markedly cheaper than a wake through epoll. After kSitTimeoutMs
// without a message the thread goes back to the pool.
bool ChannelSource::serve(Session* session) {
    if (!session->serveAvailable(mChannel.get())) return false;
    while (Runtime::get().anotherThreadWaits()) {
        switch (session->serveOne(mChannel.get(), true)) {
            case Session::ServeResult::kServed:
                continue;
            case Session::ServeResult::kNothing:
                return true;
            case Session::ServeResult::kFinished:
                return false;
        }
    }
    return true;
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
    if (static_cast<FrameType>(frame.header.type) != FrameType::kHello) {
        ALOGE("dropping connection from pid %d: no hello", mChannel->peerPid());
        return false;
    }
    const uint64_t token = frame.header.target;
    const pid_t pid = mChannel->peerPid();
    auto role = static_cast<ChannelRole>(frame.header.code);
    if (role == ChannelRole::kNewSession) {
        auto session = std::make_shared<Session>(token, pid, mRoot);
        {
            SessionTable& table = sessionTable();
            Mutex::Autolock lock(table.lock);
            if (!table.sessions.emplace(token, session).second) {
                ALOGE("dropping connection from pid %d: session token in use", pid);
                return false;
            }
        }
        session->addServedChannel(mChannel);
        FrameHeader ack = makeHeader(FrameType::kHelloAck, 0, 0, 0);
        if (mChannel->writeFrame(ack, nullptr, nullptr, nullptr) != OK) {
            session->die(nullptr);
            return false;
        }
        mSession = std::move(session);
    } else {
        std::shared_ptr<Session> session = findSession(token, pid);
        if (session == nullptr) {
            ALOGE("dropping connection from pid %d: unknown session", pid);
            return false;
        }
        if (role == ChannelRole::kJoinReverse) {
            // Acknowledged before it can carry a call, so the client reads the answer first.
            FrameHeader ack = makeHeader(FrameType::kHelloAck, 0, 0, 0);
            if (mChannel->writeFrame(ack, nullptr, nullptr, nullptr) == OK) {
                mChannel->setReceiveTimeout(0);  // this process waits for replies on it
                session->addCallerChannel(mChannel);
            }
            return false;  // this process calls on it; the session owns it now
        }
        session->addServedChannel(mChannel);
        mSession = std::move(session);
    }
    return serve(mSession.get());
}

ListenerSource::ListenerSource(int fd, sp<IBinder> service)
    : mFd(fd), mService(std::move(service)) {}

ListenerSource::~ListenerSource() {
    close(mFd);
}

void ListenerSource::stop() {
    mStopped = true;
    ::shutdown(mFd, SHUT_RDWR);
}

bool ListenerSource::onEvent() {
    if (mStopped) return false;
    int fd = accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return errno == EAGAIN || errno == EINTR || errno == ECONNABORTED || errno == EMFILE ||
               errno == ENFILE;
    Runtime::get().watch(std::make_shared<ChannelSource>(std::make_shared<Channel>(fd), mService));
    return true;
}

}  // namespace android::rpc
