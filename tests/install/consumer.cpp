// A small program built against the installed package: it must compile with the installed
// headers, link with the installed libraries and run with their run paths alone.
#include <binder/Parcel.h>
#include <utils/String8.h>
#include <volume/IVolumeManager.h>
#include <volume/Volume.h>

#include <cstdio>
#include <cstring>

int main() {
    android::sp<volume::VolumeItf> original = new volume::Volume();
    android::Parcel parcel;
    volume::serializeVolume(parcel, original);
    parcel.setDataPosition(0);
    android::sp<volume::VolumeItf> copy = volume::deserializeVolume(parcel);
    android::String8 descriptor(volume::IVolumeManager::descriptor);
    std::printf("consumer: descriptor %s, uuid %s, format %s\n", descriptor.c_str(),
                copy->getUuid().c_str(), copy->getFormat().c_str());
    bool ok = std::strcmp(copy->getUuid().c_str(), "unknown-unknown") == 0 &&
              std::strcmp(copy->getFormat().c_str(), "vfat") == 0 &&
              std::strcmp(descriptor.c_str(), "volume.VolumeManager") == 0;
    return ok ? 0 : 1;
}
