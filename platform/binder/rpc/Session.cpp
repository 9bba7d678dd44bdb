#define LOG_TAG "binder-session"

#include "Session.h"

#include <errno.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>

#include <binder/BpBinder.h>
#include <binder/IPCThreadState.h>
#include <log/log.h>

#include "ChannelSource.h"
#include "Limits.h"
#include "Runtime.h"

namespace android::rpc {

namespace {

constexpr int kHandshakeTimeoutSeconds = 5;

uint64_t randomToken() {
    uint64_t token = 0;
    while (getrandom(&token, sizeof token, 0) != sizeof token || token == 0) {
    }
    return token;
}

void setReceiveTimeout(int fd, int seconds) {
    struct timeval tv = {seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void logForeignProxyOnce() {
    static std::atomic<bool> sLogged{false};
    if (!sLogged.exchange(true)) {
        ALOGE("refusing to send a proxy of another process's object: this transport only "
              "carries objects between the two ends of a connection");
    }
}

// Scratch space for outgoing object tables; reused so that calls allocate nothing here.
struct OutgoingObjects {
    std::vector<WireObject> wire;
    std::vector<int> fds;
};
thread_local OutgoingObjects tOutgoing;

}  // namespace

Session::Session(uint64_t token, pid_t peerPid, sp<IBinder> root)
    : mToken(token), mIsClient(false), mPeerPid(peerPid) {
    Mutex::Autolock lock(mLock);
    mExportIds.emplace(root.get(), 0);
    mExports.emplace(0, Export{std::move(root), 1});
}

Session::Session(uint64_t token, std::string path, uid_t serverUid)
    : mToken(token), mIsClient(true), mPath(std::move(path)), mServerUid(serverUid) {}

bool Session::isTrustedServer(uid_t peer, uid_t serverUid) {
    return peer == serverUid || peer == 0;
}

Session::~Session() {
    std::vector<std::shared_ptr<Channel>> channels;
    {
        Mutex::Autolock lock(mLock);
        channels.swap(mChannels);
    }
    for (auto& channel : channels) channel->shutdown();
    if (!mIsClient) ChannelSource::forgetSession(mToken);
}

std::shared_ptr<Session> Session::connect(const std::string& path, uid_t serverUid,
                                          sp<IBinder>* root, status_t* status) {
    std::unique_ptr<Channel> first = Channel::connectTo(path, status);
    if (first == nullptr) return nullptr;
    if (!isTrustedServer(first->peerUid(), serverUid)) {
        ALOGE("refusing the service at %s: it is served by uid %d, not by the registry's owner "
              "(uid %d) or root",
              path.c_str(), static_cast<int>(first->peerUid()), static_cast<int>(serverUid));
        *status = PERMISSION_DENIED;
        return nullptr;
    }
    std::shared_ptr<Session> session(new Session(randomToken(), path, serverUid));
    session->mPeerPid = first->peerPid();
    if (const char* why = session->handshake(first.get())) {
        ALOGE("cannot open a session with %s: %s", path.c_str(), why);
        *status = DEAD_OBJECT;
        return nullptr;
    }
    session->addCallerChannel(std::move(first));
    *root = session->importProxy(0);
    *status = OK;
    return session;
}

const char* Session::handshake(Channel* first) {
    FrameHeader hello = makeHeader(FrameType::kHello, 0, 0, 0);
    hello.code = static_cast<uint32_t>(ChannelRole::kNewSession);
    hello.target = mToken;
    if (first->writeFrame(hello, nullptr, nullptr, nullptr) != OK) return "cannot write";
    return awaitAck(first);
}

// Reads the kHelloAck that answers a hello, waiting a bounded time.
const char* Session::awaitAck(Channel* channel) {
    setReceiveTimeout(channel->fd(), kHandshakeTimeoutSeconds);
    FrameView frame;
    const char* why = "no answer";
    if (channel->readFrame(true, &frame, &why) != Channel::ReadResult::kFrame) return why;
    if (static_cast<FrameType>(frame.header.type) != FrameType::kHelloAck) return "bad answer";
    setReceiveTimeout(channel->fd(), 0);
    return nullptr;
}

void Session::openReverseChannelsOnce() {
    {
        Mutex::Autolock lock(mLock);
        while (mReverse == Reverse::kOpening) mReverseChanged.wait(mLock);
        if (mReverse == Reverse::kOpen || mDead) return;
        mReverse = Reverse::kOpening;
    }
    openReverseChannels();
    Mutex::Autolock lock(mLock);
    mReverse = Reverse::kOpen;
    mReverseChanged.broadcast();
}

void Session::openReverseChannels() {
    for (size_t i = 0; i < kReverseChannels; ++i) {
        std::shared_ptr<Channel> channel = openChannel(ChannelRole::kJoinReverse);
        if (channel == nullptr) return;
        if (const char* why = awaitAck(channel.get())) {
            ALOGE("cannot open a reverse channel to %s: %s", mPath.c_str(), why);
            return;
        }
        addServedChannel(channel);
        Runtime::get().watch(std::make_shared<ChannelSource>(channel, shared_from_this()));
    }
}

std::shared_ptr<Channel> Session::openChannel(ChannelRole role) {
    status_t status;
    std::shared_ptr<Channel> channel = Channel::connectTo(mPath, &status);
    if (channel == nullptr || !isTrustedServer(channel->peerUid(), mServerUid)) return nullptr;
    FrameHeader hello = makeHeader(FrameType::kHello, 0, 0, 0);
    hello.code = static_cast<uint32_t>(role);
    hello.target = mToken;
    if (channel->writeFrame(hello, nullptr, nullptr, nullptr) != OK) return nullptr;
    return channel;
}

bool Session::isDead() const {
    Mutex::Autolock lock(mLock);
    return mDead;
}

bool Session::checkAlive() {
    std::vector<std::shared_ptr<Channel>> idle;  // keeps the descriptors open while polled
    {
        Mutex::Autolock lock(mLock);
        if (mDead) return false;
        if (!mIsClient || mReverse == Reverse::kOpen) return true;
        idle = mIdle;
    }
    std::vector<struct pollfd> fds;
    for (const auto& channel : idle) fds.push_back({channel->fd(), POLLRDHUP, 0});
    if (poll(fds.data(), fds.size(), 0) > 0) {
        for (const struct pollfd& p : fds) {
            if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) {
                die(nullptr);
                return false;
            }
        }
    }
    return true;
}

sp<IBinder> Session::rootProxy() {
    Mutex::Autolock lock(mLock);
    auto it = mImports.find(0);
    if (mDead || it == mImports.end()) return nullptr;
    return it->second.ref.promote();
}

void Session::addCallerChannel(std::shared_ptr<Channel> channel) {
    Mutex::Autolock lock(mLock);
    mChannels.push_back(channel);
    mCallers.push_back(channel);
    mIdle.push_back(std::move(channel));
    ++mCallerCount;
    mIdleChanged.signal();
}

void Session::addServedChannel(const std::shared_ptr<Channel>& channel) {
    Mutex::Autolock lock(mLock);
    mChannels.push_back(channel);
}

bool Session::addJoinedChannel(const std::shared_ptr<Channel>& channel, ChannelRole role) {
    Mutex::Autolock lock(mLock);
    if (mDead) return false;
    if (role == ChannelRole::kJoinReverse) {
        if (mJoinedReverse >= Limits::kMaxJoinedReverse) return false;
        ++mJoinedReverse;
        mChannels.push_back(channel);
        mCallers.push_back(channel);
        mIdle.push_back(channel);
        ++mCallerCount;
        mIdleChanged.signal();
        return true;
    }
    if (mJoinedForward >= Limits::kMaxJoinedForward) return false;
    ++mJoinedForward;
    mChannels.push_back(channel);
    return true;
}

// ---- calls ----

status_t Session::transact(uint64_t id, uint32_t code, const Parcel& data, Parcel* reply,
                           uint32_t flags) {
    Runtime::checkNotForkedChild();
    FrameHeader header = makeHeader(FrameType::kTransact, 0, 0, 0);
    header.target = id;
    header.code = code;
    header.flags = flags & IBinder::FLAG_ONEWAY;
    if (data.dataSize() > kMaxFrameData) return FAILED_TRANSACTION;
    if (header.flags & IBinder::FLAG_ONEWAY) return sendOneway(header, &data);

    IPCThreadState* self = IPCThreadState::self();
    if (Channel* chained = self->chainChannel(this)) {
        status_t status = sendParcel(chained, header, data);
        if (status == OK) return waitForReply(chained, reply);
        return failedSend(status, reply);
    }
    std::shared_ptr<Channel> channel = acquireCallerChannel();
    if (channel == nullptr) {
        if (reply != nullptr) reply->freeData();
        return DEAD_OBJECT;
    }
    status_t status = sendParcel(channel.get(), header, data);
    status = status == OK ? waitForReply(channel.get(), reply) : failedSend(status, reply);
    releaseCallerChannel(std::move(channel));
    return status;
}

status_t Session::failedSend(status_t status, Parcel* reply) {
    if (status == DEAD_OBJECT) die(nullptr);
    if (reply != nullptr) reply->freeData();
    return status;
}

std::shared_ptr<Channel> Session::acquireCallerChannel() {
    {
        Mutex::Autolock lock(mLock);
        for (;;) {
            if (mDead) return nullptr;
            if (!mIdle.empty()) {
                std::shared_ptr<Channel> channel = std::move(mIdle.back());
                mIdle.pop_back();
                return channel;
            }
            if (mIsClient && mCallerCount < kMaxForwardChannels) {
                ++mCallerCount;
                break;
            }
            mIdleChanged.wait(mLock);
        }
    }
    std::shared_ptr<Channel> channel = openChannel(ChannelRole::kJoinForward);
    Mutex::Autolock lock(mLock);
    if (channel == nullptr) {
        --mCallerCount;
        mIdleChanged.signal();
        return nullptr;
    }
    mChannels.push_back(channel);
    mCallers.push_back(channel);
    return channel;
}

void Session::releaseCallerChannel(std::shared_ptr<Channel> channel) {
    Mutex::Autolock lock(mLock);
    if (mDead) return;
    mIdle.push_back(std::move(channel));
    mIdleChanged.signal();
}

status_t Session::sendOneway(const FrameHeader& header, const Parcel* parcel) {
    std::shared_ptr<Channel> channel;
    {
        Mutex::Autolock lock(mLock);
        if (mDead || mCallers.empty()) return DEAD_OBJECT;
        channel = mIdle.empty() ? mCallers[mNextOneway++ % mCallers.size()] : mIdle.back();
    }
    status_t status = parcel != nullptr ? sendParcel(channel.get(), header, *parcel)
                                        : channel->writeFrame(header, nullptr, nullptr, nullptr);
    if (status == DEAD_OBJECT) die(nullptr);
    return status;
}

status_t Session::sendParcel(Channel* channel, FrameHeader header, const Parcel& parcel) {
    const size_t count = parcel.ipcObjectsCount();
    if (parcel.dataSize() > kMaxFrameData) return FAILED_TRANSACTION;
    OutgoingObjects& out = tOutgoing;
    out.wire.clear();
    out.fds.clear();
    bool exporting = false;
    for (size_t i = 0; i < count; ++i) {
        const Parcel::Object& object = parcel.ipcObjectAt(i);
        if (object.kind == Parcel::ObjectKind::kFileDescriptor) {
            out.fds.push_back(object.fd);
            continue;
        }
        if (object.binder == nullptr) continue;
        if (object.binder->localBinder() != nullptr) {
            exporting = true;
            continue;
        }
        BpBinder* proxy = object.binder->remoteBinder();
        if (proxy == nullptr || proxy->session().get() != this) {
            logForeignProxyOnce();
            return INVALID_OPERATION;
        }
    }
    if (out.fds.size() > kMaxFrameFds) return FAILED_TRANSACTION;
    if (exporting && mIsClient) openReverseChannelsOnce();
    for (size_t i = 0; i < count; ++i) {
        const Parcel::Object& object = parcel.ipcObjectAt(i);
        WireObject wire = {static_cast<uint32_t>(object.offset), 0, 0};
        if (object.kind == Parcel::ObjectKind::kFileDescriptor) {
            wire.kind = static_cast<uint32_t>(WireObjectKind::kFd);
        } else if (object.binder == nullptr) {
            wire.kind = static_cast<uint32_t>(WireObjectKind::kNull);
        } else if (object.binder->localBinder() != nullptr) {
            wire.kind = static_cast<uint32_t>(WireObjectKind::kSenderObject);
            wire.id = exportObject(object.binder);
        } else {
            wire.kind = static_cast<uint32_t>(WireObjectKind::kReceiverObject);
            wire.id = returnProxy(object.binder->remoteBinder());
        }
        out.wire.push_back(wire);
    }
    FrameHeader sized = makeHeader(static_cast<FrameType>(header.type), parcel.dataSize(), count,
                                   out.fds.size());
    header.frameSize = sized.frameSize;
    header.dataSize = sized.dataSize;
    header.objectCount = sized.objectCount;
    header.fdCount = sized.fdCount;
    status_t status = channel->writeFrame(header, parcel.data(), out.wire.data(), out.fds.data());
    return status;
}

status_t Session::readParcel(Channel* channel, const FrameView& frame, Parcel* parcel) {
    const FrameHeader& h = frame.header;
    std::vector<int> fds;
    if (h.fdCount > 0 && !channel->takeFds(h.fdCount, &fds)) return BAD_VALUE;
    std::vector<Parcel::Object> objects;
    objects.reserve(h.objectCount);
    size_t nextFd = 0;
    status_t status = OK;
    for (size_t i = 0; i < h.objectCount && status == OK; ++i) {
        WireObject wire = objectAt(frame, i);
        Parcel::Object object;
        object.offset = wire.offset;
        switch (static_cast<WireObjectKind>(wire.kind)) {
            case WireObjectKind::kNull:
                break;
            case WireObjectKind::kSenderObject:
                object.binder = importProxy(wire.id);
                break;
            case WireObjectKind::kReceiverObject:
                object.binder = takeBackExport(wire.id);
                if (object.binder == nullptr) status = NAME_NOT_FOUND;
                break;
            case WireObjectKind::kFd:
                object.kind = Parcel::ObjectKind::kFileDescriptor;
                object.fd = fds[nextFd++];
                object.ownsFd = true;
                break;
        }
        objects.push_back(std::move(object));
    }
    if (status != OK) {
        for (; nextFd < fds.size(); ++nextFd) close(fds[nextFd]);
        for (auto& object : objects) {
            if (object.kind == Parcel::ObjectKind::kFileDescriptor) close(object.fd);
        }
        return status;
    }
    if (parcel == nullptr) {
        Parcel discarded;
        return discarded.ipcSetDataWithObjects(frame.data, h.dataSize, std::move(objects));
    }
    return parcel->ipcSetDataWithObjects(frame.data, h.dataSize, std::move(objects));
}

// A client waits for the service as long as it takes. The service waits for a client's answer
// (a callback) up to Limits::callbackTimeout(), counted from the request and read again at every
// check (so lowering it also shortens calls in progress); nested calls the client makes meanwhile
// count against it. A client that misses it is treated as broken: the session is dropped.
status_t Session::waitForReply(Channel* channel, Parcel* reply) {
    const auto start = mIsClient ? Runtime::Clock::time_point() : Runtime::Clock::now();
    for (;;) {
        FrameView frame;
        const char* why = nullptr;
        Channel::ReadResult result = channel->readFrame(true, &frame, &why);
        if (result == Channel::ReadResult::kWouldBlock) {
            if (mIsClient || Runtime::Clock::now() - start < Limits::callbackTimeout()) continue;
            ALOGE("dropping connection with pid %d: no reply within %lld ms", mPeerPid,
                  static_cast<long long>(Limits::callbackTimeout().count()));
            die(nullptr);
            if (reply != nullptr) reply->freeData();
            return DEAD_OBJECT;
        }
        if (result != Channel::ReadResult::kFrame) {
            if (result == Channel::ReadResult::kMalformed) protocolError(channel, why);
            die(nullptr);
            if (reply != nullptr) reply->freeData();
            return DEAD_OBJECT;
        }
        status_t status = OK;
        switch (handleFrame(channel, frame, &status, reply)) {
            case Handled::kContinue:
                continue;
            case Handled::kReply:
                if (status < 0 && reply != nullptr) reply->freeData();
                return status;
            case Handled::kFailed:
                if (reply != nullptr) reply->freeData();
                return DEAD_OBJECT;
        }
    }
}

Session::ServeResult Session::serveOne(Channel* channel, bool blocking) {
    FrameView frame;
    const char* why = nullptr;
    switch (channel->readFrame(blocking, &frame, &why)) {
        case Channel::ReadResult::kWouldBlock:
            return ServeResult::kNothing;
        case Channel::ReadResult::kClosed:
            die(nullptr);
            return ServeResult::kFinished;
        case Channel::ReadResult::kMalformed:
            protocolError(channel, why);
            return ServeResult::kFinished;
        case Channel::ReadResult::kFrame:
            break;
    }
    if (static_cast<FrameType>(frame.header.type) == FrameType::kReply) {
        protocolError(channel, "reply without a call");
        return ServeResult::kFinished;
    }
    status_t ignored;
    if (handleFrame(channel, frame, &ignored, nullptr) == Handled::kFailed) {
        return ServeResult::kFinished;
    }
    return ServeResult::kServed;
}

bool Session::serveAvailable(Channel* channel) {
    for (;;) {
        switch (serveOne(channel, false)) {
            case ServeResult::kNothing:
                return true;
            case ServeResult::kFinished:
                return false;
            case ServeResult::kServed:
                // Anything not yet buffered is left to the next readiness event: re-arming
                // costs less than a read that finds nothing.
                if (!channel->hasBufferedFrame()) return true;
                break;
        }
    }
}

// Handles one frame read by the channel's reader: serves a call, applies a release, or (for a
// waiting caller, `reply` given) takes the reply.
Session::Handled Session::handleFrame(Channel* channel, const FrameView& frame, status_t* status,
                                      Parcel* reply) {
    switch (static_cast<FrameType>(frame.header.type)) {
        case FrameType::kTransact:
            if (serveTransaction(channel, frame) != OK) return Handled::kFailed;
            return Handled::kContinue;
        case FrameType::kRelease:
            if (!releaseExport(frame.header.target, frame.header.code)) {
                protocolError(channel, "release of an unknown object");
                return Handled::kFailed;
            }
            return Handled::kContinue;
        case FrameType::kReply:
            if (readParcel(channel, frame, reply) != OK) {
                protocolError(channel, "bad objects in a reply");
                return Handled::kFailed;
            }
            *status = frame.header.status;
            return Handled::kReply;
        case FrameType::kHello:
        case FrameType::kHelloAck:
            break;
    }
    protocolError(channel, "unexpected frame");
    return Handled::kFailed;
}

status_t Session::serveTransaction(Channel* channel, const FrameView& frame) {
    sp<IBinder> target = lookupExport(frame.header.target);
    if (target == nullptr) {
        protocolError(channel, "call to an unknown object");
        return BAD_VALUE;
    }
    Parcel data;
    if (readParcel(channel, frame, &data) != OK) {
        protocolError(channel, "bad objects in a call");
        return BAD_VALUE;
    }
    const bool oneway = (frame.header.flags & IBinder::FLAG_ONEWAY) != 0;
    IPCThreadState* self = IPCThreadState::self();
    // A one-way call has nobody waiting on the channel, so calls made while serving it must not
    // be chained to it.
    const Channel::Sender sender = channel->frameSender();
    self->pushChain(oneway ? nullptr : this, channel, oneway ? 0 : sender.pid, sender.uid);
    Parcel reply;
    status_t result =
            target->transact(frame.header.code, data, &reply, oneway ? IBinder::FLAG_ONEWAY : 0);
    self->popChain();
    if (oneway) return OK;

    FrameHeader header = makeHeader(FrameType::kReply, 0, 0, 0);
    header.status = result;
    status_t sent = result < 0 ? FAILED_TRANSACTION : sendParcel(channel, header, reply);
    if (sent == FAILED_TRANSACTION || sent == INVALID_OPERATION) {
        // Nothing went out: answer with the status alone.
        header.status = result < 0 ? result : sent;
        sent = channel->writeFrame(header, nullptr, nullptr, nullptr);
    }
    if (sent != OK) {
        die(nullptr);
        return DEAD_OBJECT;
    }
    return OK;
}

void Session::protocolError(Channel* channel, const char* why) {
    ALOGE("dropping connection with pid %d: %s", channel->peerPid(), why);
    die(nullptr);
}

// ---- objects ----

uint64_t Session::exportObject(const sp<IBinder>& binder) {
    Mutex::Autolock lock(mLock);
    auto known = mExportIds.find(binder.get());
    if (known != mExportIds.end()) {
        ++mExports[known->second].refs;
        return known->second;
    }
    uint64_t id = mNextExportId++;
    mExportIds.emplace(binder.get(), id);
    mExports.emplace(id, Export{binder, 1});
    if (mIsClient && mSelfWhileExporting == nullptr && !mDead) {
        mSelfWhileExporting = shared_from_this();
    }
    return id;
}

sp<IBinder> Session::lookupExport(uint64_t id) {
    Mutex::Autolock lock(mLock);
    auto it = mExports.find(id);
    return it == mExports.end() ? nullptr : it->second.binder;
}

// A proxy sent back to its owner carries one reference with it: the sender counts it as
// received (so its final release includes it) and the owner counts it when the frame arrives.
// The release and the frame may arrive in either order (they travel on different channels), so
// an owner's count may dip below zero for a moment; the object goes when the count reaches zero
// on the owner's receiving side, never when the owner sends.
uint64_t Session::returnProxy(BpBinder* proxy) {
    Mutex::Autolock lock(mLock);
    ++proxy->receivedRefs;
    return proxy->remoteId();
}

sp<IBinder> Session::takeBackExport(uint64_t id) {
    sp<IBinder> binder;
    std::shared_ptr<Session> self;
    {
        Mutex::Autolock lock(mLock);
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
        Mutex::Autolock lock(mLock);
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
    mExportIds.erase(it->second.binder.get());
    mExports.erase(it);
    return mExports.empty() ? std::move(mSelfWhileExporting) : nullptr;
}

sp<IBinder> Session::importProxy(uint64_t id) {
    Mutex::Autolock lock(mLock);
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
    uint64_t refs;
    {
        Mutex::Autolock lock(mLock);
        auto it = mImports.find(proxy->remoteId());
        if (it != mImports.end() && it->second.proxy == proxy) mImports.erase(it);
        if (mDead) return;
        refs = proxy->receivedRefs;
    }
    FrameHeader release = makeHeader(FrameType::kRelease, 0, 0, 0);
    release.target = proxy->remoteId();
    release.code = static_cast<uint32_t>(refs);
    (void)sendOneway(release, nullptr);
}

// ---- death ----

void Session::die(const char* why) {
    std::vector<std::shared_ptr<Channel>> channels;
    std::unordered_map<uint64_t, Export> exports;
    std::vector<sp<BpBinder>> proxies;
    std::shared_ptr<Session> self;
    {
        Mutex::Autolock lock(mLock);
        if (mDead) return;
        mDead = true;
        channels.swap(mChannels);
        mIdle.clear();
        mCallers.clear();
        exports.swap(mExports);
        mExportIds.clear();
        for (auto& [id, entry] : mImports) {
            if (sp<BpBinder> proxy = entry.ref.promote(); proxy != nullptr) {
                proxies.push_back(std::move(proxy));
            }
        }
        self = std::move(mSelfWhileExporting);
        mIdleChanged.broadcast();
    }
    if (why != nullptr) ALOGE("binder connection with pid %d dropped: %s", mPeerPid, why);
    for (auto& channel : channels) channel->shutdown();
    if (!mIsClient) ChannelSource::forgetSession(mToken);
    exports.clear();
    if (!proxies.empty()) {
        Runtime::get().post([proxies = std::move(proxies)] {
            for (const sp<BpBinder>& proxy : proxies) proxy->sendObituary();
        });
    }
    // `self` may be the last reference: nothing of this object is used after this point.
}

}  // namespace android::rpc
