#pragma once

#include <android-base/thread_annotations.h>
#include <binder/Parcel.h>
#include <utils/Mutex.h>
#include <utils/RefBase.h>
#include <utils/String8.h>

#include <volume/VolumeItf.h>
#include <volume/VolumeMbr.h>

namespace volume {

// The library's volume record: eight texts, the last of which (the MBR path) lives in the
// volume's own VolumeMbr sub-record.
//
// getUuid() reports mUuid alone when mUuidPrefix is empty, otherwise mUuidPrefix + "-" + mUuid.
// getLabel() reports mLabelOverride when it is not empty, otherwise mLabel.
//
// Threading: any number of threads may read one volume at once: the getters, serializeVolume,
// writeToContent, and reading through the references the getters return. Modifying a volume
// (resetMountPath, createFromContent, or changes made through getMbr()) needs exclusive use: no
// other thread may call into the volume, or read through a reference one of its getters
// returned, while it runs.
//
// The composed UUID is kept in mUuidCache, and getUuid() returns a reference to it. getUuid()
// compares the cache with the text the parts compose, and rewrites it only when they differ:
// that happens at most once after each change of the parts (which needs exclusive use), so later
// calls, and readers of the reference, only read. The comparison and the rewrite run under a
// mutex that a process-wide table assigns to the volume by its address: this class keeps its
// published layout, which has no room for a lock.
class Volume : public VolumeItf {
public:
    // "unknown" for every text but the format, which is "vfat"; the UUID prefix, the label
    // override and the UUID cache are "unknown" too, so getUuid() reports "unknown-unknown".
    Volume();
    // Copies the eight texts (none is modified); the UUID prefix, the label override and the
    // UUID cache start empty, so getUuid() and getLabel() report `uuid` and `label` unchanged.
    Volume(android::String8& name, android::String8& uuid, android::String8& label,
           android::String8& format, android::String8& accessPath, android::String8& devicePath,
           android::String8& mountPath, android::String8& mbrPath);
    ~Volume() override;

    // Each returns a reference to a string this volume holds; read through it, do not write.
    android::String8& getName() override;
    android::String8& getUuid() override;
    android::String8& getLabel() override;
    android::String8& getFormat() override;
    android::String8& getAccessPath() override;
    android::String8& getDevicePath() override;
    android::String8& getMountPath() override;
    android::String8& getMbrPath() override;

    // Sets the mount path back to "unknown". Needs exclusive use.
    void resetMountPath();

    // The volume's MBR sub-record, which the volume owns and never replaces. Changing it changes
    // the volume: that needs exclusive use of both.
    android::sp<VolumeMbr> getMbr() const;

    // Content form: fourteen strings, the stored fields as they are (not the composed UUID or
    // the effective label): name, UUID, label, format, access path, device path, mount path, the
    // sub-record's four texts (not its number), UUID prefix, label override, UUID cache. Nothing
    // before, between or after. `content` designates an android::Parcel: writeToContent appends
    // to it (despite the declared constness) and may run beside other readers;
    // createFromContent reads from its current read position, assigns every field in that order
    // (the sub-record's texts in place, its number untouched; missing strings read as empty) and
    // needs exclusive use.
    void writeToContent(const void* content);
    // Reads the content form described above.
    void createFromContent(const void* content);

private:
    android::String8 mName;
    android::String8 mUuid;
    android::String8 mLabel;
    android::String8 mFormat;
    android::String8 mAccessPath;
    android::String8 mDevicePath;
    android::String8 mMountPath;
    android::sp<VolumeMbr> mMbr;  // never null after construction, never replaced
    android::String8 mUuidPrefix;
    android::String8 mLabelOverride;
    // Written only with uuidLock() held (see above); read without it only through references
    // getUuid() returned, which nothing writes while the parts stay unchanged.
    android::String8 mUuidCache GUARDED_BY(uuidLock());

    // This volume's mutex in the process-wide table (not a field: see above).
    __attribute__((visibility("hidden"))) android::Mutex& uuidLock() const;

    // The volume deserializeVolume returns: the eight texts of the parcel form, read from the
    // parcel's read position in getter order, go straight into the fields (the eight-string
    // constructor's result, without copying them).
    __attribute__((visibility("hidden"))) explicit Volume(const android::Parcel& parcel);
    friend android::sp<VolumeItf> deserializeVolume(const android::Parcel& parcel);
};

// Appends the parcel form of `volume` to `parcel`: its eight getter results, in getter order,
// each written as a String8 right after its getter is called. Works for any VolumeItf.
// `volume` must not be null (the form has no way to say "absent").
void serializeVolume(android::Parcel& parcel, const android::sp<VolumeItf>& volume);

// Reads a parcel form from the parcel's current read position (leaving the position after the
// eighth string) and returns a new Volume, the one the eight-string constructor builds from the
// eight strings. Never null: strings missing from the parcel read as empty texts.
android::sp<VolumeItf> deserializeVolume(const android::Parcel& parcel);

}  // namespace volume
