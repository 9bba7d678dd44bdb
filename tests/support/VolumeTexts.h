#pragma once

#include <utils/String8.h>
#include <volume/Volume.h>
#include <volume/VolumeItf.h>

#include <string>
#include <vector>

namespace volume::test {

// The eight getter results of `volume`, in getter order: name, uuid, label, format, access path,
// device path, mount path, mbr path.
inline std::vector<std::string> textsOf(VolumeItf& volume) {
    return {volume.getName().c_str(),       volume.getUuid().c_str(),
            volume.getLabel().c_str(),      volume.getFormat().c_str(),
            volume.getAccessPath().c_str(), volume.getDevicePath().c_str(),
            volume.getMountPath().c_str(),  volume.getMbrPath().c_str()};
}

// A volume made with the eight constructor texts `eight`, in the same order as textsOf.
inline android::sp<Volume> makeVolume(const std::vector<std::string>& eight) {
    std::vector<android::String8> s;
    for (const std::string& text : eight) s.emplace_back(text.c_str());
    return android::sp<Volume>::make(s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]);
}

}  // namespace volume::test
