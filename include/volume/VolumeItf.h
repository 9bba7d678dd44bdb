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
    // The volume's name.
    virtual android::String8& getName() = 0;
    // The volume's UUID, as the implementation composes it.
    virtual android::String8& getUuid() = 0;
    // The volume's label, as the implementation composes it.
    virtual android::String8& getLabel() = 0;
    // The file-system format ("vfat", "ext4", ...).
    virtual android::String8& getFormat() = 0;
    // Where an application reaches the volume's contents.
    virtual android::String8& getAccessPath() = 0;
    // The volume's device node.
    virtual android::String8& getDevicePath() = 0;
    // Where the volume is mounted.
    virtual android::String8& getMountPath() = 0;
    // The device that holds the volume's MBR.
    virtual android::String8& getMbrPath() = 0;
    virtual ~VolumeItf() {}
};

}  // namespace volume
