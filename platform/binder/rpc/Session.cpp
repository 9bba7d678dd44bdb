// Opens a client's session without a round trip: connect() checks who answers, sends a hello
// carrying a random token, and returns a proxy while the acknowledgement is still outstanding.
// Whichever thread gets to read the first channel takes that acknowledgement, either a reply's
// reader through acceptSessionAck() or a thread in awaitSessionAck(). Reverse channels are opened
// later, by one thread at a time, and only once the acknowledgement is in. Socket reads and
// connects run with mLock released, so state is checked again after each wait.
#define LOG_TAG "binder-session"

// Sessions: opening one (client side), its hello and reverse channels, and its life.

#include "Session.h"

#include <errno.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>

#include <binder/BpBinder.h>
#include <log/log.h>

#include "ChannelSource.h"
#include "Runtime.h"

namespace android::rpc {

namespace {

constexpr int kHandshakeTimeoutSeconds = 5;

// A failed call returns -1, which compared as unsigned differs from the token's 8 bytes, so it is
// retried like a short read or a zero; the token returned is never 0.
uint64_t randomToken() {
    uint64_t token = 0;
    while (getrandom(&token, sizeof token, 0) != sizeof token || token == 0) {
    }
    return token;
}

// Zero seconds turns the timeout off, so a read may then wait without limit.
void setReceiveTimeout(int fd, int seconds) {
    struct timeval tv = {seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

Session::Session(uint64_t token, pid_t peerPid, sp<IBinder> root)
    : mToken(token), mIsClient(false), mPeerPid(peerPid), mRootObject(root.get()) {
    FutexLock::Autolock lock(mLock);
    mExportIds.emplace(root.get(), 0);
    // The peer starts out with one reference to object 0. The move comes last because mRootObject
    // and mExportIds take the raw pointer from `root`, which is empty afterwards.
    mExports.emplace(0, Export{std::move(root), 1});
    mRootExported.store(true, std::memory_order_relaxed);
}

Session::Session(uint64_t token, std::string path, uid_t serverUid)
    : mToken(token), mIsClient(true), mPath(std::move(path)), mServerUid(serverUid) {}

bool Session::isTrustedServer(uid_t peer, uid_t serverUid) {
    return peer == serverUid || peer == 0;
}

Session::~Session() {
    std::vector<std::shared_ptr<Channel>> channels;
    {
        FutexLock::Autolock lock(mLock);
        channels.swap(mChannels);
    }
    for (auto& channel : channels) channel->shutdown();
    // During destruction this weak pointer can no longer be locked, but it can still be compared
    // by owner with one stored earlier.
    if (!mIsClient) ChannelSource::forgetSession(mToken, weak_from_this());
}

std::shared_ptr<Session> Session::connect(const std::string& path, uid_t serverUid,
                                          sp<IBinder>* root, status_t* status,
                                          const Runtime::Clock::time_point* roomDeadline) {
    std::unique_ptr<Channel> first =
            Channel::connectTo(path, Channel::Senders::kAssumed, status, roomDeadline);
    if (first == nullptr) return nullptr;
    // Checked before the hello is written, so a refused process never receives the token.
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
    // The first call's reader waits for the acknowledgement no longer than a handshake may take.
    setReceiveTimeout(first->fd(), kHandshakeTimeoutSeconds);
    // The address survives the move into a shared_ptr below, so later comparisons hold. This and
    // mAckPending are set before addCallerChannel() offers the channel to callers; otherwise
    // acceptSessionAck() would refuse the acknowledgement.
    session->mFirstChannel = first.get();
    {
        FutexLock::Autolock lock(session->mLock);
        session->mAckPending.store(true, std::memory_order_relaxed);
    }
    session->addCallerChannel(std::move(first));
    *root = session->importProxy(0);
    *status = OK;
    return session;
}

// Sends the session's hello; its acknowledgement is read later (see connect()).
const char* Session::handshake(Channel* first) {
    FrameHeader hello = makeHeader(FrameType::kHello, 0, 0, 0);
    hello.code = static_cast<uint32_t>(ChannelRole::kNewSession);
    hello.target = mToken;
    if (first->writeFrame(hello, nullptr, nullptr, nullptr) != OK) return "cannot write";
    return nullptr;
}

bool Session::awaitSessionAck(Channel* held) {
    std::shared_ptr<Channel> taken;
    Channel* reader = nullptr;
    {
        FutexLock::Autolock lock(mLock);
        for (;;) {
            if (!mAckPending.load(std::memory_order_relaxed)) return true;
            if (mDead) return false;
            // Nobody else reads a channel this thread holds, so waiting for another reader here
            // would never end.
            if (held != nullptr && held == mFirstChannel) {
                reader = held;
                break;
            }
            auto idle = std::find_if(mIdle.begin(), mIdle.end(),
                                     [this](const auto& c) { return c.get() == mFirstChannel; });
            if (idle != mIdle.end()) {
                taken = std::move(*idle);
                mIdle.erase(idle);
                reader = taken.get();
                break;
            }
            // A call holds the first channel: its reader takes the acknowledgement.
            ++mAckWaiters;
            // Each wake-up starts the checks over: the acknowledgement may be in, the session
            // dead, or the first channel idle again for this thread to read.
            mAckChanged.wait(mLock);
            --mAckWaiters;
        }
    }
    const char* why = awaitAck(reader);
    {
        FutexLock::Autolock lock(mLock);
        if (why == nullptr) {
            mAckPending.store(false, std::memory_order_relaxed);
            mAckChanged.notify_all();
        }
    }
    // Given back after a failed read too. mAckPending then stays set, and waiting threads leave
    // through the mDead check once die() has run.
    if (taken != nullptr) releaseCallerChannel(std::move(taken));
    if (why == nullptr) return true;
    ALOGE("cannot open a session with %s: %s", mPath.c_str(), why);
    die(nullptr);
    return false;
}

bool Session::acceptSessionAck(Channel* channel) {
    if (channel != mFirstChannel) return false;
    {
        FutexLock::Autolock lock(mLock);
        // The first acknowledgement clears the flag, so a second one on the same channel is
        // refused.
        if (!mAckPending.load(std::memory_order_relaxed)) return false;
        mAckPending.store(false, std::memory_order_relaxed);
        mAckChanged.notify_all();
    }
    setReceiveTimeout(channel->fd(), 0);
    return true;
}

bool Session::ackOverdue(Channel* channel) {
    if (channel != mFirstChannel) return false;
    const bool pending = mAckPending.load(std::memory_order_relaxed);
    if (pending) {
        ALOGE("cannot open a session with %s: no answer within %d s", mPath.c_str(),
              kHandshakeTimeoutSeconds);
    }
    return pending;
}

// A default deadline counts as unset, so only the first call starts the clock: set at second 0, it
// stays at second 5 even when asked again at second 3.
const Channel::ReadBound* Session::ackBound(Channel::ReadBound* bound) {
    if (bound->deadline == Channel::ReadBound().deadline) {
        bound->deadline = Runtime::Clock::now() + std::chrono::seconds(kHandshakeTimeoutSeconds);
    }
    return bound;
}

// Reads the kHelloAck that answers a hello, waiting a bounded time (also for an answer that
// comes a byte at a time).
const char* Session::awaitAck(Channel* channel) {
    // The socket timeout limits one silent wait, the bound the whole frame: a byte every 4 s never
    // trips the 5 s timeout, but the deadline still ends the read.
    setReceiveTimeout(channel->fd(), kHandshakeTimeoutSeconds);
    FrameView frame;
    const char* why = "no answer";
    Channel::ReadBound bound;
    if (channel->readFrame(true, &frame, &why, ackBound(&bound)) != Channel::ReadResult::kFrame) {
        return why;
    }
    if (static_cast<FrameType>(frame.header.type) != FrameType::kHelloAck) return "bad answer";
    setReceiveTimeout(channel->fd(), 0);
    return nullptr;
}

status_t Session::openReverseChannelsOnce(Channel* held) {
    // First: a thread opening them may be waiting for the acknowledgement that only this
    // thread, holding the first channel, can read.
    if (!awaitSessionAck(held)) return DEAD_OBJECT;
    {
        FutexLock::Autolock lock(mLock);
        while (mReverse == Reverse::kOpening) mReverseChanged.wait(mLock);
        if (mDead) return DEAD_OBJECT;
        if (mReverse == Reverse::kOpen) return OK;
        // Claims the opening. A waiter woken after another thread's failure finds kNone and gets
        // here to try for itself; one woken after success has returned OK above.
        mReverse = Reverse::kOpening;
    }
    const status_t status = openReverseChannels();
    FutexLock::Autolock lock(mLock);
    mReverse = status == OK ? Reverse::kOpen : Reverse::kNone;
    mReverseChanged.notify_all();
    return status;
}

// OK once at least one reverse channel has joined (the others are not needed to be called
// back); else the failure of the first, already logged.
status_t Session::openReverseChannels() {
    for (size_t i = 0; i < kReverseChannels; ++i) {
        status_t status;
        std::shared_ptr<Channel> channel = openChannel(ChannelRole::kJoinReverse, &status);
        // With i = 1 one channel has already joined, so a failure here still gives OK and mReverse
        // becomes kOpen; with i = 0 the caller gets the error and a later call may try again.
        if (channel == nullptr) return i > 0 ? OK : status;
        if (const char* why = awaitAck(channel.get())) {
            ALOGE("cannot open a reverse channel to %s: %s", mPath.c_str(), why);
            return i > 0 ? OK : FAILED_TRANSACTION;
        }
        addServedChannel(channel);
        Runtime::get().watch(std::make_shared<ChannelSource>(channel, shared_from_this()));
    }
    return OK;
}

bool Session::isDead() const {
    FutexLock::Autolock lock(mLock);
    return mDead;
}

bool Session::checkAlive() {
    {
        FutexLock::Autolock lock(mLock);
        if (mDead) return false;
        if (!mIsClient || mReverse == Reverse::kOpen) return true;
    }
    return checkAliveNow();
}

sp<IBinder> Session::rootProxy() {
    FutexLock::Autolock lock(mLock);
    auto it = mImports.find(0);
    if (mDead || it == mImports.end()) return nullptr;
    // The entry holds the proxy weakly: promote() gives null once the last strong reference is
    // gone, even if the entry is still there.
    return it->second.ref.promote();
}

}  // namespace android::rpc
