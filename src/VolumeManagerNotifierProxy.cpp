#include <volume/VolumeManagerNotifierProxy.h>

#include <android/log.h>

#include "AddressLockTable.h"

namespace volume {

using android::AutoMutex;
using android::sp;
using android::wp;

namespace {
constexpr const char* kLogTag = "VolumeManagerNotifierProxy";

struct NotifierSetLocks;  // the tag of the table that guards the proxies' sets

// The fan-outs in progress on this thread, innermost first, each a frame on the thread's own
// stack. A fan-out started again on the thread that is delivering one of the same proxy would
// wait for mLock, which that thread holds, for ever; it is refused instead. That happens when a
// remote client, from inside its handler, calls into the service and the service's call reaches
// the fan-out: the transport runs such a nested call on the delivering thread.
struct DeliveryOnThisThread {
    const VolumeManagerNotifierProxy* proxy;
    const DeliveryOnThisThread* outer;
};
thread_local const DeliveryOnThisThread* tDeliveries = nullptr;

bool deliveringOnThisThread(const VolumeManagerNotifierProxy* proxy) {
    for (const DeliveryOnThisThread* d = tDeliveries; d != nullptr; d = d->outer) {
        if (d->proxy == proxy) return true;
    }
    return false;
}

// Marks a fan-out of `proxy` as in progress on this thread for its scope.
class DeliveryScope {
public:
    explicit DeliveryScope(const VolumeManagerNotifierProxy* proxy) : mFrame{proxy, tDeliveries} {
        tDeliveries = &mFrame;
    }
    ~DeliveryScope() { tDeliveries = mFrame.outer; }
    DeliveryScope(const DeliveryScope&) = delete;
    DeliveryScope& operator=(const DeliveryScope&) = delete;

private:
    const DeliveryOnThisThread mFrame;
};
}  // namespace

VolumeManagerNotifierProxy::VolumeManagerNotifierProxy() {}

VolumeManagerNotifierProxy::~VolumeManagerNotifierProxy() {}

android::Mutex& VolumeManagerNotifierProxy::notifiersLock() const {
    return AddressLockTable::forProcess<NotifierSetLocks>().lockFor(this);
}

int VolumeManagerNotifierProxy::attach(const sp<VolumeItf>& volume) {
    return fanOut([&volume](const sp<VolumeManagerNotifierItf>& n) { return n->attach(volume); });
}

int VolumeManagerNotifierProxy::detach(const sp<VolumeItf>& volume) {
    return fanOut([&volume](const sp<VolumeManagerNotifierItf>& n) { return n->detach(volume); });
}

int VolumeManagerNotifierProxy::onEvent(unsigned int code, int value) {
    return fanOut([code, value](const sp<VolumeManagerNotifierItf>& n) {
        return n->onEvent(code, value);
    });
}

void VolumeManagerNotifierProxy::addNotifier(const wp<VolumeManagerNotifierItf>& notifier) {
    AutoMutex lock(notifiersLock());
    mNotifiers.add(notifier);
}

void VolumeManagerNotifierProxy::removeNotifier(const wp<VolumeManagerNotifierItf>& notifier) {
    AutoMutex lock(notifiersLock());
    mNotifiers.remove(notifier);
}

int VolumeManagerNotifierProxy::size() {
    int count;
    {
        AutoMutex lock(notifiersLock());
        count = static_cast<int>(mNotifiers.size());
    }
    __android_log_print(ANDROID_LOG_INFO, kLogTag, "notifier size[%d]", count);
    return count;
}

template <typename Deliver>
int VolumeManagerNotifierProxy::fanOut(Deliver deliver) {
    if (deliveringOnThisThread(this)) {
        __android_log_print(ANDROID_LOG_ERROR, kLogTag,
                            "event not delivered: this thread is delivering an event already");
        return kReenteredFanOut;
    }
    AutoMutex delivery(mLock);
    const DeliveryScope delivering(this);
    int result = 0;
    wp<VolumeManagerNotifierItf> cursor;
    size_t position = 0;
    sp<VolumeManagerNotifierItf> next;
    for (bool started = false;; started = true) {
        {
            AutoMutex lock(notifiersLock());
            if (!stepLocked(cursor, started, &position, &next)) break;
        }
        if (next != nullptr) {
            result = deliver(next);
            // The last strong reference may go here; the notifier's destructor then runs with
            // only mLock held, so it may add or remove notifiers but not start a fan-out.
            next.clear();
        }
    }
    return result;
}

bool VolumeManagerNotifierProxy::stepLocked(wp<VolumeManagerNotifierItf>& cursor, bool started,
                                            size_t* position, sp<VolumeManagerNotifierItf>* next) {
    size_t index = 0;
    if (started) {
        // Unless the set changed around the cursor, the next entry follows it directly.
        const bool unchanged =
                *position < mNotifiers.size() && mNotifiers.itemAt(*position) == cursor;
        index = unchanged ? *position + 1 : upperBoundLocked(cursor);
    }
    if (index >= mNotifiers.size()) return false;
    *position = index;
    // Moving the cursor drops a weak reference only; no object is destroyed by that.
    cursor = mNotifiers.itemAt(index);
    *next = cursor.promote();
    return true;
}

size_t VolumeManagerNotifierProxy::upperBoundLocked(const wp<VolumeManagerNotifierItf>& key) const {
    size_t low = 0;
    size_t high = mNotifiers.size();
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        if (key < mNotifiers.itemAt(middle)) {
            high = middle;
        } else {
            low = middle + 1;
        }
    }
    return low;
}

}  // namespace volume
