#pragma once

#include <utils/RefBase.h>
#include <utils/String8.h>

namespace volume {

// The read-only view of one storage volume: eight texts, each returned by reference to a string
// that the object itself holds. Every interface of the library passes volumes as sp<VolumeItf>.
//
// Threading: whether one object may be read from several threads at once is the
// implementation's to say; Volume allows it (see Volume.h).
class VolumeItf : public virtual android::RefBase {
public:
    virtual android::String8& getName() = 0;
    virtual android::String8& getUuid() = 0;
    virtual android::String8& getLabel() = 0;
    virtual android::String8& getFormat() = 0;
    virtual android::String8& getAccessPath() = 0;
    virtual android::String8& getDevicePath() = 0;
    virtual android::String8& getMountPath() = 0;
    virtual android::String8& getMbrPath() = 0;
    virtual ~VolumeItf() {}
};

}  // namespace volume
