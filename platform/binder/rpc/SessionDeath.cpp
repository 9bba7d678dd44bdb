#define LOG_TAG "binder-session"

// Sessions: the end of a session and the death notices it posts.

#include "Session.h"

#include <algorithm>

#include <binder/BpBinder.h>
#include <log/log.h>

#include "ChannelSource.h"
#include "Runtime.h"

namespace android::rpc {

void Session::die(const char* why) {
    std::vector<std::shared_ptr<Channel>> channels;
    std::unordered_map<uint64_t, Export> exports;
    std::vector<sp<BpBinder>> proxies;
    std::shared_ptr<Session> self;
    {
        FutexLock::Autolock lock(mLock);
        if (mDead) return;
        mDead = true;
        mRootExported.store(false, std::memory_order_relaxed);
        channels.swap(mChannels);
        mIdle.clear();
        mCallers.clear();
        mPendingReleases.clear();
        exports.swap(mExports);
        mExportIds.clear();
        for (auto& [id, entry] : mImports) {
            if (sp<BpBinder> proxy = entry.ref.promote(); proxy != nullptr) {
                proxies.push_back(std::move(proxy));
            }
        }
        self = std::move(mSelfWhileExporting);
        mIdleChanged.notify_all();
        mAckChanged.notify_all();
    }
    if (why != nullptr) ALOGE("binder connection with pid %d dropped: %s", mPeerPid, why);
    for (auto& channel : channels) channel->shutdown();
    if (!mIsClient) ChannelSource::forgetSession(mToken, weak_from_this());
    exports.clear();
    // Only proxies with recipients wait for a binder thread: in a process that has none, what
    // waits is kept for good. The others go here, outside the lock (a proxy may be destroyed).
    proxies.erase(std::remove_if(proxies.begin(), proxies.end(),
                                 [](const sp<BpBinder>& proxy) { return !proxy->needsObituary(); }),
                  proxies.end());
    if (!proxies.empty()) {
        Runtime::get().post([proxies = std::move(proxies)] {
            for (const sp<BpBinder>& proxy : proxies) proxy->sendObituary();
        });
    }
    // `self` may be the last reference: nothing of this object is used after this point.
}

}  // namespace android::rpc
