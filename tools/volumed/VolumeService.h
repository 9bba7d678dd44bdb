#pragma once

#include <android-base/thread_annotations.h>
#include <utils/Condition.h>
#include <utils/Mutex.h>
#include <volume/VolumeManagerImplItf.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VolumeInfo.h"
#include "VolumeSource.h"

namespace volumed {

// The service's implementation object: keeps the list of volumes that its source reports, and
// while started, a watcher thread that follows the source's changes and reports them through the
// fan-out notifier received in setNotifier.
//
// Operations (all safe to call from any thread, several at once):
// - startup(): starts watching: rescans (reporting what changed since the last list as attach,
//   detach and mount events), then follows changes. Returns once the list is current: 0, or a
//   negative errno when the source cannot be watched (the list is still refreshed once).
//   Already started: 0.
// - shutdown(): stops watching; the list keeps its last state and no more events are sent. 0.
// - getVolumeCount(): the number of volumes in the list.
// - getVolume(i): a new copy of volume i; past the end, a default volume (every text "unknown",
//   format "vfat"), never null.
// - getServerVersion(): "volumed <version> (<mode>)", mode "devices" or "simulate".
// - dump(args): its state; arguments "volumes", "watch", "help"; none for everything.
//
// Events: attach (a new volume, or a volume whose medium changed, after its detach), detach,
// and onEvent(kEventMounted | kEventUnmounted, index). Sent only from the watcher thread, never
// under this object's locks, in the order the changes were seen.
//
// Locks: mControlLock serialises starting and stopping the watcher; mLock guards the list and the
// watch state. Order: mControlLock, then mLock. Neither is held while calling the notifier.
class VolumeService : public volume::VolumeManagerImplItf {
public:
    static constexpr const char* kVersion = "1.0";

    explicit VolumeService(std::unique_ptr<VolumeSource> source);
    ~VolumeService() override;

    int startup() override;
    int shutdown() override;
    void setNotifier(const android::sp<volume::VolumeManagerNotifierItf>& notifier) override;
    int getVolumeCount() override;
    android::sp<volume::VolumeItf> getVolume(unsigned int index) override;
    android::String8 getServerVersion() override;
    void dump(const android::Vector<android::String16>& args, android::String8& out) override;

    // Asks the watcher for a full rescan (cached probes forgotten). Any thread; no effect while
    // stopped.
    void requestRescan();
    // Stops watching and waits for the watcher thread to end. Any thread but the watcher.
    void stop();

    // The volume record of `info`, as sent to clients.
    static android::sp<volume::VolumeItf> toVolume(const VolumeInfo& info);

private:
    enum class State { kStopped, kStarting, kWatching };
    struct Counters {
        uint64_t scans = 0;
        uint64_t attaches = 0;
        uint64_t detaches = 0;
        uint64_t events = 0;
    };

    void watchLoop() EXCLUDES(mLock);
    bool waitAndConsume(bool* fullRescan) EXCLUDES(mLock);
    void refresh(bool full) EXCLUDES(mLock);
    void deliver(const std::vector<VolumeChange>& changes,
                 const android::sp<volume::VolumeManagerNotifierItf>& notifier) EXCLUDES(mLock);
    void requestStop() EXCLUDES(mLock);
    bool onWatcherThread() EXCLUDES(mLock);
    void joinWatcher() REQUIRES(mControlLock) EXCLUDES(mLock);
    void wake();
    std::string stateText() REQUIRES(mLock);
    void dumpWatch(android::String8& out) REQUIRES(mLock);
    void dumpVolumes(android::String8& out) REQUIRES(mLock);

    // Used only by the watcher thread while it runs (it opens and closes it), and by nobody else.
    const std::unique_ptr<VolumeSource> mSource;
    const std::string mMode;
    const int mWakeFd;  // eventfd: wakes the watcher for a stop or a rescan request

    android::Mutex mControlLock;
    std::thread mWatcher GUARDED_BY(mControlLock);

    android::Mutex mLock;
    android::Condition mStateChanged;  // signalled on every change of mState
    State mState GUARDED_BY(mLock) = State::kStopped;
    bool mStopRequested GUARDED_BY(mLock) = false;
    bool mRescanRequested GUARDED_BY(mLock) = false;
    int mLastError GUARDED_BY(mLock) = 0;
    std::thread::id mWatcherId GUARDED_BY(mLock);
    std::string mSourceText GUARDED_BY(mLock);
    Snapshot mVolumes GUARDED_BY(mLock);
    android::sp<volume::VolumeManagerNotifierItf> mNotifier GUARDED_BY(mLock);
    Counters mCounters GUARDED_BY(mLock);
};

}  // namespace volumed
