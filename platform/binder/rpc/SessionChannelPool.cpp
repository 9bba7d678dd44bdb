#define LOG_TAG "binder-session"

// Sessions: the channels of a session, and the pool of idle caller channels.

#include "Session.h"

#include <poll.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include <log/log.h>

#include "Limits.h"

namespace android::rpc {

namespace {

using Clock = std::chrono::steady_clock;

// How long a service-side wait for a reverse channel sleeps before it looks at its deadline.
constexpr Clock::duration kReverseSlice = std::chrono::milliseconds(250);

// A run of failures to open channels (out of descriptors, say) is logged at its 1st, 2nd, 4th,
// 8th ... occurrence in the process, not once per call.
void logOpenFailure(const std::string& path, ChannelRole role, const char* why) {
    static std::atomic<uint64_t> sFailures{0};
    if (!worthLogging(&sFailures)) return;
    ALOGE("cannot open a %s channel to %s: %s (%llu so far)",
          role == ChannelRole::kJoinReverse ? "reverse" : "forward", path.c_str(), why,
          static_cast<unsigned long long>(sFailures.load()));
}

}  // namespace

std::shared_ptr<Channel> Session::openChannel(ChannelRole role, status_t* status) {
    // This process serves the calls that come on a reverse channel, so it needs their writers.
    const Channel::Senders senders = role == ChannelRole::kJoinReverse ? Channel::Senders::kReported
                                                                       : Channel::Senders::kAssumed;
    std::shared_ptr<Channel> channel = Channel::connectTo(mPath, senders, status);
    if (channel == nullptr) {
        logOpenFailure(mPath, role, strerror(-*status));
        return nullptr;
    }
    if (!isTrustedServer(channel->peerUid(), mServerUid)) {
        logOpenFailure(mPath, role, "it is served by another user now");
        *status = PERMISSION_DENIED;
        return nullptr;
    }
    FrameHeader hello = makeHeader(FrameType::kHello, 0, 0, 0);
    hello.code = static_cast<uint32_t>(role);
    hello.target = mToken;
    *status = channel->writeFrame(hello, nullptr, nullptr, nullptr);
    if (*status != OK) {
        logOpenFailure(mPath, role, "cannot write its hello");
        return nullptr;
    }
    return channel;
}

void Session::addCallerChannel(std::shared_ptr<Channel> channel) {
    FutexLock::Autolock lock(mLock);
    mChannels.push_back(channel);
    mCallers.push_back(channel);
    mIdle.push_back(std::move(channel));
    ++mCallerCount;
    mIdleChanged.notify_one();
}

void Session::addServedChannel(const std::shared_ptr<Channel>& channel) {
    FutexLock::Autolock lock(mLock);
    mChannels.push_back(channel);
}

bool Session::addJoinedChannel(const std::shared_ptr<Channel>& channel, ChannelRole role) {
    FutexLock::Autolock lock(mLock);
    if (mDead) return false;
    if (role == ChannelRole::kJoinReverse) {
        if (mJoinedReverse >= Limits::kMaxJoinedReverse) return false;
        ++mJoinedReverse;
        mChannels.push_back(channel);
        mCallers.push_back(channel);
        mIdle.push_back(channel);
        ++mCallerCount;
        mIdleChanged.notify_one();
        return true;
    }
    if (mJoinedForward >= Limits::kMaxJoinedForward) return false;
    ++mJoinedForward;
    mChannels.push_back(channel);
    return true;
}

// Client side: takes an idle channel, else opens one (up to kMaxForwardChannels), else waits
// for one to be given back, without a bound (calls to a service have no deadline). A channel
// that cannot be opened (out of descriptors or memory) is no sign of the service's death: the
// failure is logged and the thread waits for a channel as at the limit (the session always has
// its first one).
// Service side: takes an idle reverse channel, else waits for one, at most the callback
// deadline without progress (a channel given back or joined restarts it). A client that gave
// objects and joins no reverse channels, or keeps every one busy without answering, is dropped
// when it passes, as for a callback it does not answer. Returns null once the session is dead.
std::shared_ptr<Channel> Session::acquireCallerChannel() {
    bool mayOpen = mIsClient;
    for (;;) {
        bool overdue = false;
        {
            FutexLock::Autolock lock(mLock);
            Clock::time_point since;  // service side: the wait's start or its last progress
            for (;;) {
                if (mDead) return nullptr;
                if (!mIdle.empty()) {
                    std::shared_ptr<Channel> channel = std::move(mIdle.back());
                    mIdle.pop_back();
                    return channel;
                }
                if (mayOpen && mCallerCount < kMaxForwardChannels) {
                    ++mCallerCount;
                    break;
                }
                ++mIdleWaiters;
                if (mIsClient) {
                    mIdleChanged.wait(mLock);
                } else {
                    // Read again at every slice, so that a new deadline applies at once.
                    const Clock::time_point now = Clock::now();
                    if (since == Clock::time_point()) since = now;
                    const Clock::duration left = Limits::callbackTimeout() - (now - since);
                    overdue = left <= Clock::duration::zero();
                    if (!overdue && mIdleChanged.wait_for(mLock, std::min(left, kReverseSlice)) ==
                                            std::cv_status::no_timeout) {
                        since = Clock::now();
                    }
                }
                --mIdleWaiters;
                if (overdue) break;
            }
        }
        if (overdue) {
            ALOGE("dropping connection with pid %d: no reply within %lld ms (no channel to call "
                  "it on)",
                  mPeerPid, static_cast<long long>(Limits::callbackTimeout().count()));
            die(nullptr);
            return nullptr;
        }
        // A channel joins only a session the service has acknowledged.
        status_t status = DEAD_OBJECT;
        std::shared_ptr<Channel> channel = awaitSessionAck(nullptr)
                                                   ? openChannel(ChannelRole::kJoinForward, &status)
                                                   : nullptr;
        FutexLock::Autolock lock(mLock);
        if (channel != nullptr) {
            if (mForwardSendersReported) channel->reportSenders();
            mChannels.push_back(channel);
            mCallers.push_back(channel);
            return channel;
        }
        --mCallerCount;
        mIdleChanged.notify_one();
        mayOpen = false;
    }
}

void Session::reportForwardSenders() {
    FutexLock::Autolock lock(mLock);
    if (mForwardSendersReported) return;
    mForwardSendersReported = true;
    for (const auto& channel : mCallers) channel->reportSenders();
}

// Releases that waited for a channel go out on this one before it is idle again: a write only
// when there are some, so the common call's return costs the test of an empty list.
void Session::releaseCallerChannel(std::shared_ptr<Channel> channel) {
    std::vector<FrameHeader> releases;
    for (;;) {
        {
            FutexLock::Autolock lock(mLock);
            if (mDead) return;
            if (mPendingReleases.empty()) {
                mIdle.push_back(std::move(channel));
                if (mIdleWaiters > 0) mIdleChanged.notify_one();
                if (mAckWaiters > 0) mAckChanged.notify_all();
                return;
            }
            releases.swap(mPendingReleases);
        }
        for (const FrameHeader& release : releases) {
            if (channel->writeFrame(release, nullptr, nullptr, nullptr) != OK) {
                die(nullptr);
                return;
            }
        }
        releases.clear();
    }
}

bool Session::checkAliveNow() {
    std::vector<std::shared_ptr<Channel>> idle;  // keeps the descriptors open while polled
    {
        FutexLock::Autolock lock(mLock);
        if (mDead) return false;
        idle = mIdle;
    }
    // Callers busy in a call are not looked at: their call notices.
    std::vector<struct pollfd> fds;
    for (const auto& channel : idle) fds.push_back({channel->fd(), POLLRDHUP, 0});
    if (poll(fds.data(), fds.size(), 0) <= 0) return true;
    for (const struct pollfd& p : fds) {
        if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) {
            die(nullptr);
            return false;
        }
    }
    return true;
}

}  // namespace android::rpc
