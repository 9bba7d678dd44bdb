/*
 * Makes a binder usable as a notifier: the constructor turns it into the notifier interface once,
 * and the calls forward to that interface and return its result unchanged.
 */
#include <volume/VolumeManagerNotifierWapper.h>

#include "Require.h"

namespace volume {

using android::IBinder;
using android::sp;

VolumeManagerNotifierWapper::VolumeManagerNotifierWapper(const sp<IBinder>& notifier) {
    // asInterface() turns a null binder into a null interface, which the forwarding calls would
    // dereference.
    VOLUME_REQUIRE(notifier.get(),
                   "volume::VolumeManagerNotifierWapper::VolumeManagerNotifierWapper(const "
                   "android::sp<android::IBinder>&)");
    mNotifier = IVolumeManagerNotifier::asInterface(notifier);
}

int VolumeManagerNotifierWapper::attach(const sp<VolumeItf>& volume) {
    return mNotifier->attach(volume);
}

int VolumeManagerNotifierWapper::detach(const sp<VolumeItf>& volume) {
    return mNotifier->detach(volume);
}

int VolumeManagerNotifierWapper::onEvent(unsigned int code, int value) {
    return mNotifier->onEvent(code, value);
}

VolumeManagerNotifierWapper::~VolumeManagerNotifierWapper() {}

}  // namespace volume
