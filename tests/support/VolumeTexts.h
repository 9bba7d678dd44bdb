#pragma once

#include <utils/String8.h>
#include <volume/Volume.h>
#include <volume/VolumeItf.h>

#include <string>
#include <vector>

namespace volume::test {

// The whole of `text`, its length included: a text that stopped at an embedded NUL is another
// text.
inline std::string wholeText(const android::String8& text) {
    return std::string(text.c_str(), text.length());
}

// The eight getter results of `volume`, in getter order: name, uuid, label, format, access path,
// device path, mount path, mbr path.
inline std::vector<std::string> textsOf(VolumeItf& volume) {
    return {wholeText(volume.getName()),       wholeText(volume.getUuid()),
            wholeText(volume.getLabel()),      wholeText(volume.getFormat()),
            wholeText(volume.getAccessPath()), wholeText(volume.getDevicePath()),
            wholeText(volume.getMountPath()),  wholeText(volume.getMbrPath())};
}

// A volume made with the eight constructor texts `eight` (whole, embedded NULs included), in the
// same order as textsOf.
inline android::sp<Volume> makeVolume(const std::vector<std::string>& eight) {
    std::vector<android::String8> s;
    for (const std::string& text : eight) s.emplace_back(text.data(), text.size());
    return android::sp<Volume>::make(s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]);
}

}  // namespace volume::test
