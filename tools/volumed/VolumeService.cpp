// Runs one watcher thread that owns the volume source, and serves clients from a copy of its last
// scan. The thread opens the source, scans once, then alternates between waiting in poll() and
// refreshing; each refresh swaps the list under mLock and reports the differences with the lock
// released. Other threads steer it by setting a flag under mLock and then writing to the eventfd.
// Starting and stopping go through mControlLock, so a finished thread is joined before the next
// one is created.
#define LOG_TAG "volumed"

#include "VolumeService.h"

#include <log/log.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <volume/Volume.h>

#include <cerrno>
#include <cstring>

using android::AutoMutex;
using android::Mutex;
using android::sp;
using android::String16;
using android::String8;
using android::Vector;
using volume::VolumeItf;
using volume::VolumeManagerNotifierItf;

namespace volumed {

namespace {

std::string errorText(int negativeErrno) {
    return negativeErrno == 0 ? std::string("none") : std::string(strerror(-negativeErrno));
}

const char* eventName(unsigned int code) {
    switch (code) {
        case kEventMounted:
            return "mounted";
        case kEventUnmounted:
            return "unmounted";
        default:
            return "event";
    }
}

}  // namespace

// The parameter is empty once mSource has taken it over, so the mode is read through mSource,
// which is declared before mMode. The eventfd is non-blocking so that neither waking nor draining
// it can stall a thread.
VolumeService::VolumeService(std::unique_ptr<VolumeSource> source)
    : mSource(std::move(source)),
      mMode(mSource->mode()),
      mWakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    LOG_ALWAYS_FATAL_IF(mWakeFd < 0, "eventfd: %s", strerror(errno));
    AutoMutex lock(mLock);
    mSourceText = mSource->describe();
}

// The watcher polls mWakeFd, so it has to be joined before the descriptor is closed.
VolumeService::~VolumeService() {
    stop();
    close(mWakeFd);
}

sp<VolumeItf> VolumeService::toVolume(const VolumeInfo& info) {
    String8 name(info.name.c_str()), uuid(info.uuid.c_str()), label(info.label.c_str());
    String8 format(info.format.c_str()), access(info.accessPath().c_str());
    String8 device(info.devicePath.c_str()), mount(info.mountPath.c_str());
    String8 mbr(info.mbrPath.c_str());
    return sp<VolumeItf>(new volume::Volume(name, uuid, label, format, access, device, mount, mbr));
}

// ---- VolumeManagerItf ----------------------------------------------------------------------

int VolumeService::startup() {
    if (onWatcherThread()) {
        // A client's event handler calling back while its event is delivered: the watcher
        // cannot wait for itself.
        AutoMutex lock(mLock);
        return mState == State::kWatching ? 0 : -EBUSY;
    }
    // Held until the function returns, the wait for the first scan included, so a concurrent
    // shutdown() cannot join or replace the thread halfway through.
    AutoMutex control(mControlLock);
    {
        AutoMutex lock(mLock);
        // A watcher that has been asked to stop does not count as running: it is joined below and
        // a new one is started.
        if (mState == State::kWatching && !mStopRequested) return 0;
    }
    // A thread that ended by itself is still joinable, and assigning to a joinable std::thread
    // terminates the process.
    joinWatcher();
    {
        AutoMutex lock(mLock);
        // Set before the thread exists; otherwise the wait below could see the old kStopped and
        // return before the first scan.
        mState = State::kStarting;
        mStopRequested = false;
        mLastError = 0;
    }
    mWatcher = std::thread(&VolumeService::watchLoop, this);
    AutoMutex lock(mLock);
    while (mState == State::kStarting) mStateChanged.wait(mLock);
    // The wait ends as soon as the state leaves kStarting, even if the watcher has already gone on
    // to kStopped. watchLoop() stores the result of open() before that first scan, so the value is
    // current here.
    return mLastError;
}

int VolumeService::shutdown() {
    requestStop();
    // Called back from an event handler, on the watcher thread itself: the thread ends once the
    // delivery in progress returns, and is joined by the next startup() or stop().
    if (onWatcherThread()) return 0;
    // Taken only after the watcher-thread check: another thread may hold this lock while it joins
    // the watcher, and an event handler waiting for it would deadlock both.
    AutoMutex control(mControlLock);
    joinWatcher();
    return 0;
}

void VolumeService::setNotifier(const sp<VolumeManagerNotifierItf>& notifier) {
    AutoMutex lock(mLock);
    mNotifier = notifier;
}

int VolumeService::getVolumeCount() {
    AutoMutex lock(mLock);
    return static_cast<int>(mVolumes.size());
}

// The record is copied under mLock and the client object is built outside it. The list may shrink
// after a caller has read getVolumeCount(), so an index that was valid a moment ago can yield the
// default volume.
sp<VolumeItf> VolumeService::getVolume(unsigned int index) {
    VolumeInfo info;
    {
        AutoMutex lock(mLock);
        if (index >= mVolumes.size()) return sp<VolumeItf>(new volume::Volume());
        info = mVolumes[index];
    }
    return toVolume(info);
}

String8 VolumeService::getServerVersion() {
    return String8::format("volumed %s (%s)", kVersion, mMode.c_str());
}

// ---- control ---------------------------------------------------------------------------------

void VolumeService::requestRescan() {
    {
        AutoMutex lock(mLock);
        // Set before the wake-up. The watcher drains the eventfd first and reads the flags
        // afterwards, so a request arriving in between is either seen at once or leaves the
        // descriptor readable for the next poll().
        mRescanRequested = true;
    }
    wake();
}

void VolumeService::stop() {
    requestStop();
    AutoMutex control(mControlLock);
    joinWatcher();
}

void VolumeService::requestStop() {
    {
        AutoMutex lock(mLock);
        // With no watcher left to clear the flag, setting it would make stateText() report
        // "stopping" indefinitely.
        if (mState == State::kStopped) return;
        mStopRequested = true;
    }
    wake();
}

// While no watcher runs, mWatcherId is a default id, which equals no running thread's id.
bool VolumeService::onWatcherThread() {
    AutoMutex lock(mLock);
    return mWatcherId == std::this_thread::get_id();
}

// mLock must be free here, because the watcher needs it to finish. Repeated calls are harmless: a
// joined thread is no longer joinable.
void VolumeService::joinWatcher() {
    if (mWatcher.joinable()) mWatcher.join();
}

void VolumeService::wake() {
    uint64_t one = 1;
    ssize_t written = write(mWakeFd, &one, sizeof one);
    (void)written;  // a full counter already wakes the watcher
}

// ---- watcher thread --------------------------------------------------------------------------

void VolumeService::watchLoop() {
    {
        AutoMutex lock(mLock);
        // Recorded by the thread itself before anything is delivered, so a handler that calls back
        // is recognised from the first event on.
        mWatcherId = std::this_thread::get_id();
    }
    int status = mSource->open();
    {
        AutoMutex lock(mLock);
        mLastError = status;
        mSourceText = mSource->describe();
    }
    if (status < 0) ALOGE("cannot watch %s: %s", mMode.c_str(), errorText(status).c_str());
    // Runs even when open() failed: it fills the list once and moves the state out of kStarting,
    // which releases startup(). With a negative status the loop below is then skipped and the
    // thread ends.
    refresh(true);
    bool full = false;
    while (status == 0 && waitAndConsume(&full)) refresh(full);
    mSource->close();
    AutoMutex lock(mLock);
    mSourceText = mSource->describe();
    // The id, the state and the stop flag change under one hold of mLock, so no other thread sees
    // a stopped service that still has a watcher id.
    mWatcherId = std::thread::id();
    mState = State::kStopped;
    mStopRequested = false;
    mStateChanged.broadcast();
}

// Waits until the source or a request needs a rescan. Returns false when asked to stop.
bool VolumeService::waitAndConsume(bool* fullRescan) {
    for (;;) {
        // Rebuilt on every round, so the source may change its descriptors between rounds. The
        // wake-up descriptor goes last, where fds.back() finds it.
        std::vector<pollfd> fds = mSource->pollFds();
        fds.push_back({mWakeFd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
            ALOGE("poll: %s", strerror(errno));
            return false;
        }
        bool changed = false;
        for (size_t i = 0; i + 1 < fds.size(); ++i) {
            // The |= does not short-circuit, so every ready descriptor is consumed even after one
            // has reported a change.
            if (fds[i].revents) changed |= mSource->consume(fds[i]);
        }
        if (fds.back().revents) {
            uint64_t count;
            ssize_t drained = read(mWakeFd, &count, sizeof count);
            (void)drained;  // EAGAIN when another wake-up already drained it
        }
        AutoMutex lock(mLock);
        // A stop wins over pending changes, which are left for the full scan of the next start.
        if (mStopRequested) return false;
        *fullRescan = mRescanRequested;
        // Cleared under the same hold of mLock that read it, so a request made later is kept for
        // the next round. A change without a request returns true with *fullRescan false.
        mRescanRequested = false;
        if (changed || *fullRescan) return true;
    }
}

// Scans the source, swaps the list and reports the differences; the notifier is called after
// mLock is released.
void VolumeService::refresh(bool full) {
    // Scanned without mLock, so clients can read the old list meanwhile.
    Snapshot now = mSource->scan(full);
    std::vector<VolumeChange> changes;
    sp<VolumeManagerNotifierItf> notifier;
    {
        AutoMutex lock(mLock);
        changes = diffSnapshots(mVolumes, now);
        mVolumes = std::move(now);
        mSourceText = mSource->describe();  // a scan may have lost or regained the watch
        ++mCounters.scans;
        // The strong reference keeps this notifier alive through the delivery even if
        // setNotifier() replaces it; the replaced one still receives this batch.
        notifier = mNotifier;
        // The new list is already in place, so startup() returns to a current list, possibly
        // before the changes have been delivered.
        if (mState == State::kStarting) {
            mState = State::kWatching;
            mStateChanged.broadcast();
        }
    }
    deliver(changes, notifier);
}

// The list already reflects the whole batch when the first change is sent, so a handler that reads
// it sees the final state, to which the event indices refer.
void VolumeService::deliver(const std::vector<VolumeChange>& changes,
                            const sp<VolumeManagerNotifierItf>& notifier) {
    for (const VolumeChange& change : changes) {
        const VolumeInfo& v = change.volume;
        switch (change.kind) {
            case VolumeChange::kAttach:
                ALOGI("attach %s: %s, label %s, uuid %s, at %s", v.name.c_str(), v.format.c_str(),
                      v.label.c_str(), v.uuid.c_str(), v.accessPath().c_str());
                if (notifier != nullptr) notifier->attach(toVolume(v));
                break;
            case VolumeChange::kDetach:
                ALOGI("detach %s", v.name.c_str());
                if (notifier != nullptr) notifier->detach(toVolume(v));
                break;
            case VolumeChange::kEvent:
                ALOGI("%s %s (event %u, index %d) at %s", eventName(change.code), v.name.c_str(),
                      change.code, change.value, v.mountPath.c_str());
                if (notifier != nullptr) notifier->onEvent(change.code, change.value);
                break;
        }
        // Taken only after the notifier has returned, so a handler may call back into the service.
        // Changes are counted with or without a notifier.
        AutoMutex lock(mLock);
        uint64_t& counter = change.kind == VolumeChange::kAttach   ? mCounters.attaches
                            : change.kind == VolumeChange::kDetach ? mCounters.detaches
                                                                   : mCounters.events;
        ++counter;
    }
}

// ---- dump ------------------------------------------------------------------------------------

std::string VolumeService::stateText() {
    // Checked first because the state stays kWatching until the thread has really ended.
    if (mStopRequested) return "stopping";
    switch (mState) {
        case State::kStopped:
            // mLastError outlives the thread, so a failed start stays visible until the next
            // startup() resets it.
            return mLastError ? "stopped (cannot watch: " + errorText(mLastError) + ")" : "stopped";
        case State::kStarting:
            return "starting";
        case State::kWatching:
            return "watching";
    }
    return "unknown";
}

// Prints the saved mSourceText and does not call mSource, which belongs to the watcher thread.
void VolumeService::dumpWatch(String8& out) {
    out.appendFormat("volumed %s, mode %s\n", kVersion, mMode.c_str());
    out.appendFormat("source: %s\n", mSourceText.c_str());
    out.appendFormat("watch: %s\n", stateText().c_str());
    out.appendFormat("scans: %llu, sent: %llu attach, %llu detach, %llu other events\n",
                     static_cast<unsigned long long>(mCounters.scans),
                     static_cast<unsigned long long>(mCounters.attaches),
                     static_cast<unsigned long long>(mCounters.detaches),
                     static_cast<unsigned long long>(mCounters.events));
}

// The printed number is the index that getVolume() takes.
void VolumeService::dumpVolumes(String8& out) {
    out.appendFormat("volumes: %zu\n", mVolumes.size());
    for (size_t i = 0; i < mVolumes.size(); ++i) {
        const VolumeInfo& v = mVolumes[i];
        out.appendFormat(
                "  [%zu] %s format=%s label=%s uuid=%s device=%s mount=%s mbr=%s "
                "access=%s\n",
                i, v.name.c_str(), v.format.c_str(), v.label.c_str(), v.uuid.c_str(),
                v.devicePath.c_str(), v.mountPath.c_str(), v.mbrPath.c_str(),
                v.accessPath().c_str());
    }
}

// Only the first argument counts. mLock is held throughout, so the counters and the list come from
// the same moment.
void VolumeService::dump(const Vector<String16>& args, String8& out) {
    String8 what = args.size() > 0 ? String8(args[0]) : String8("all");
    AutoMutex lock(mLock);
    if (what == String8("all") || what == String8("watch")) dumpWatch(out);
    if (what == String8("all") || what == String8("volumes")) dumpVolumes(out);
    if (what == String8("all") || what == String8("watch") || what == String8("volumes")) return;
    if (what != String8("help")) out.appendFormat("unknown dump argument \"%s\"\n", what.c_str());
    out.append(
            "dump arguments: (none) everything; watch; volumes; notifier (the client "
            "registry); help\n");
}

}  // namespace volumed
