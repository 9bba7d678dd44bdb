#pragma once

#include <binder/IBinder.h>
#include <utils/RefBase.h>

#include <volume/IVolumeManagerNotifier.h>
#include <volume/VolumeItf.h>
#include <volume/VolumeManagerNotifierItf.h>

namespace volume {

class BnVolumeManager;

// Makes a client's notifier binder look like a local VolumeManagerNotifierItf, so that the
// service's fan-out can hold it beside local notifiers. Each call goes to
// IVolumeManagerNotifier::asInterface of the binder: one synchronous transaction for a client in
// another process (a dead client gives 0), a direct call for a stub of this process. Results come
// back unchanged.
//
// Ownership: holds the client's notifier (and with it the client's binder) for as long as the
// wrapper lives. Threading: no lock of its own; safe to call from any thread.
class VolumeManagerNotifierWapper : public virtual VolumeManagerNotifierItf {
public:
    // `notifier` must not be null (a fatal assertion, active in every build).
    explicit VolumeManagerNotifierWapper(const android::sp<android::IBinder>& notifier);

    int attach(const android::sp<VolumeItf>& volume) override;
    int detach(const android::sp<VolumeItf>& volume) override;
    int onEvent(unsigned int code, int value) override;
    ~VolumeManagerNotifierWapper() override;

private:
    // The registry unlinks a registration's death recipient from the binder behind mNotifier,
    // which is the binder it linked (this keeps the recipient's own layout free of it).
    friend class BnVolumeManager;

    android::sp<IVolumeManagerNotifier> mNotifier;  // set once by the constructor, never null
};

}  // namespace volume
