#include <volume/Volume.h>

#include <string.h>

#include <utility>

#include <binder/Parcel.h>

#include "AddressLockTable.h"

namespace volume {

using android::Mutex;
using android::Parcel;
using android::sp;
using android::String8;

namespace {

const char kUnknown[] = "unknown";
const char kDefaultFormat[] = "vfat";
const char kUuidSeparator[] = "-";

// "unknown" as a shared string: copies of it share one buffer, so a VolumeMbr built for every
// volume a client receives allocates nothing for its three fixed texts. Never destroyed, so
// threads still running at exit can copy it.
const String8& sharedUnknown() {
    static const String8* const sUnknown = new String8(kUnknown);
    return *sUnknown;
}

// The content forms' `content` argument always designates a Parcel; writing through it is part
// of their contract despite the declared constness.
Parcel& contentParcel(const void* content) {
    return *static_cast<Parcel*>(const_cast<void*>(content));
}

// Whether `text` is `prefix`, the separator and `uuid`, joined; compared in place, without
// composing the joined text.
bool isJoined(const String8& text, const String8& prefix, const String8& uuid) {
    const size_t prefixLength = prefix.length();
    const size_t separatorLength = sizeof kUuidSeparator - 1;
    return text.length() == prefixLength + separatorLength + uuid.length() &&
           memcmp(text.c_str(), prefix.c_str(), prefixLength) == 0 &&
           memcmp(text.c_str() + prefixLength, kUuidSeparator, separatorLength) == 0 &&
           memcmp(text.c_str() + prefixLength + separatorLength, uuid.c_str(), uuid.length()) == 0;
}

struct UuidCacheLocks;  // the tag of the table that guards the volumes' UUID caches

}  // namespace

// ---- VolumeMbr ----

VolumeMbr::VolumeMbr()
    : mText1(kUnknown), mPath(kUnknown), mText3(kUnknown), mText4(kUnknown), mNumber(0) {}

VolumeMbr::VolumeMbr(String8& mbrPath)
    : mText1(sharedUnknown()),
      mPath(mbrPath),
      mText3(sharedUnknown()),
      mText4(sharedUnknown()),
      mNumber(0) {}

VolumeMbr::VolumeMbr(String8&& mbrPath)
    : mText1(sharedUnknown()),
      mPath(std::move(mbrPath)),
      mText3(sharedUnknown()),
      mText4(sharedUnknown()),
      mNumber(0) {}

VolumeMbr::~VolumeMbr() {}

void VolumeMbr::writeToContent(const void* content) {
    Parcel& parcel = contentParcel(content);
    parcel.writeString8(mText1);
    parcel.writeString8(mPath);
    parcel.writeString8(mText3);
    parcel.writeString8(mText4);
    parcel.writeInt32(mNumber);
}

void VolumeMbr::createFromContent(const void* content) {
    const Parcel& parcel = contentParcel(content);
    mText1 = parcel.readString8();
    mPath = parcel.readString8();
    mText3 = parcel.readString8();
    mText4 = parcel.readString8();
    mNumber = parcel.readInt32();
}

// ---- Volume ----

Volume::Volume()
    : mName(kUnknown),
      mUuid(kUnknown),
      mLabel(kUnknown),
      mFormat(kDefaultFormat),
      mAccessPath(kUnknown),
      mDevicePath(kUnknown),
      mMountPath(kUnknown),
      mUuidPrefix(kUnknown),
      mLabelOverride(kUnknown),
      mUuidCache(kUnknown) {
    mMbr = sp<VolumeMbr>::make();
}

Volume::Volume(String8& name, String8& uuid, String8& label, String8& format, String8& accessPath,
               String8& devicePath, String8& mountPath, String8& mbrPath)
    : mName(name),
      mUuid(uuid),
      mLabel(label),
      mFormat(format),
      mAccessPath(accessPath),
      mDevicePath(devicePath),
      mMountPath(mountPath) {
    mMbr = sp<VolumeMbr>::make(mbrPath);
}

// Each text is read straight into its field: the members are initialised in the order they are
// declared, which is the order of the parcel form.
Volume::Volume(const Parcel& parcel)
    : mName(parcel.readString8()),
      mUuid(parcel.readString8()),
      mLabel(parcel.readString8()),
      mFormat(parcel.readString8()),
      mAccessPath(parcel.readString8()),
      mDevicePath(parcel.readString8()),
      mMountPath(parcel.readString8()),
      mMbr(sp<VolumeMbr>(new VolumeMbr(parcel.readString8()))) {}

Volume::~Volume() {}

String8& Volume::getName() {
    return mName;
}

Mutex& Volume::uuidLock() const {
    return AddressLockTable::forProcess<UuidCacheLocks>().lockFor(this);
}

String8& Volume::getUuid() {
    Mutex::Autolock lock(uuidLock());
    // A cache that already holds the composed text is left alone: readers of the reference that
    // an earlier call returned may be reading it right now.
    if (mUuidPrefix.isEmpty()) {
        if (mUuidCache != mUuid) mUuidCache = mUuid;
    } else if (!isJoined(mUuidCache, mUuidPrefix, mUuid)) {
        String8 composed(mUuidPrefix);
        composed.append(kUuidSeparator);
        composed.append(mUuid);
        mUuidCache = composed;
    }
    return mUuidCache;
}

String8& Volume::getLabel() {
    return mLabelOverride.isEmpty() ? mLabel : mLabelOverride;
}

String8& Volume::getFormat() {
    return mFormat;
}

String8& Volume::getAccessPath() {
    return mAccessPath;
}

String8& Volume::getDevicePath() {
    return mDevicePath;
}

String8& Volume::getMountPath() {
    return mMountPath;
}

String8& Volume::getMbrPath() {
    return mMbr->mPath;
}

void Volume::resetMountPath() {
    mMountPath.setTo(kUnknown);
}

sp<VolumeMbr> Volume::getMbr() const {
    return mMbr;
}

void Volume::writeToContent(const void* content) {
    Parcel& parcel = contentParcel(content);
    parcel.writeString8(mName);
    parcel.writeString8(mUuid);
    parcel.writeString8(mLabel);
    parcel.writeString8(mFormat);
    parcel.writeString8(mAccessPath);
    parcel.writeString8(mDevicePath);
    parcel.writeString8(mMountPath);
    parcel.writeString8(mMbr->mText1);
    parcel.writeString8(mMbr->mPath);
    parcel.writeString8(mMbr->mText3);
    parcel.writeString8(mMbr->mText4);
    parcel.writeString8(mUuidPrefix);
    parcel.writeString8(mLabelOverride);
    // A concurrent first getUuid() may be composing the cache right now.
    Mutex::Autolock lock(uuidLock());
    parcel.writeString8(mUuidCache);
}

void Volume::createFromContent(const void* content) {
    const Parcel& parcel = contentParcel(content);
    mName = parcel.readString8();
    mUuid = parcel.readString8();
    mLabel = parcel.readString8();
    mFormat = parcel.readString8();
    mAccessPath = parcel.readString8();
    mDevicePath = parcel.readString8();
    mMountPath = parcel.readString8();
    mMbr->mText1 = parcel.readString8();
    mMbr->mPath = parcel.readString8();
    mMbr->mText3 = parcel.readString8();
    mMbr->mText4 = parcel.readString8();
    mUuidPrefix = parcel.readString8();
    mLabelOverride = parcel.readString8();
    // The next getUuid() composes the text again if the restored cache does not hold it.
    Mutex::Autolock lock(uuidLock());
    mUuidCache = parcel.readString8();
}

// ---- parcel form ----

void serializeVolume(Parcel& parcel, const sp<VolumeItf>& volume) {
    parcel.writeString8(volume->getName());
    parcel.writeString8(volume->getUuid());
    parcel.writeString8(volume->getLabel());
    parcel.writeString8(volume->getFormat());
    parcel.writeString8(volume->getAccessPath());
    parcel.writeString8(volume->getDevicePath());
    parcel.writeString8(volume->getMountPath());
    parcel.writeString8(volume->getMbrPath());
}

sp<VolumeItf> deserializeVolume(const Parcel& parcel) {
    return sp<Volume>(new Volume(parcel));
}

}  // namespace volume
