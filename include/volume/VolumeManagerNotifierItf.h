#pragma once

#include <utils/RefBase.h>

#include <volume/VolumeItf.h>

namespace volume {

// The local callback interface through which volume events reach their receivers: a client's
// handler, the service-side wrapper of a remote client, and the service's fan-out notifier.
//
// The int results are status values carried unchanged (0 means success by convention); the
// library gives neither them nor the event code and value a meaning of its own. Volumes passed
// to attach and detach are never null.
class VolumeManagerNotifierItf : public virtual android::RefBase {
public:
    // A volume was attached.
    virtual int attach(const android::sp<VolumeItf>& volume) = 0;
    // A volume was detached.
    virtual int detach(const android::sp<VolumeItf>& volume) = 0;
    // A generic event with two integers.
    virtual int onEvent(unsigned int code, int value) = 0;
    virtual ~VolumeManagerNotifierItf() {}
};

}  // namespace volume
