#define LOG_TAG "binder-session"

// Sessions: the channels of a session, and the pool of idle caller channels.

#include "Session.h"

#include <log/log.h>

#include "Limits.h"

namespace android::rpc {

std::shared_ptr<Channel> Session::openChannel(ChannelRole role) {
    status_t status;
    // This process serves the calls that come on a reverse channel, so it needs their writers.
    const Channel::Senders senders = role == ChannelRole::kJoinReverse ? Channel::Senders::kReported
                                                                       : Channel::Senders::kAssumed;
    std::shared_ptr<Channel> channel = Channel::connectTo(mPath, senders, &status);
    if (channel == nullptr || !isTrustedServer(channel->peerUid(), mServerUid)) return nullptr;
    FrameHeader hello = makeHeader(FrameType::kHello, 0, 0, 0);
    hello.code = static_cast<uint32_t>(role);
    hello.target = mToken;
    if (channel->writeFrame(hello, nullptr, nullptr, nullptr) != OK) return nullptr;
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

std::shared_ptr<Channel> Session::acquireCallerChannel() {
    {
        FutexLock::Autolock lock(mLock);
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
            ++mIdleWaiters;
            mIdleChanged.wait(mLock);
            --mIdleWaiters;
        }
    }
    // A channel joins only a session the service has acknowledged.
    std::shared_ptr<Channel> channel =
            awaitSessionAck(nullptr) ? openChannel(ChannelRole::kJoinForward) : nullptr;
    FutexLock::Autolock lock(mLock);
    if (channel == nullptr) {
        --mCallerCount;
        mIdleChanged.notify_one();
        return nullptr;
    }
    if (mForwardSendersReported) channel->reportSenders();
    mChannels.push_back(channel);
    mCallers.push_back(channel);
    return channel;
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

}  // namespace android::rpc
