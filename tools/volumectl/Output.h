#pragma once

#include <string>
#include <utility>
#include <vector>

#include <utils/RefBase.h>
#include <volume/VolumeItf.h>

namespace volumectl {

// A volume's eight texts, read once from a VolumeItf (one thread at a time may read a volume).
struct VolumeFields {
    std::string name, uuid, label, format, accessPath, devicePath, mountPath, mbrPath;
};
VolumeFields readVolume(const android::sp<volume::VolumeItf>& volume);

// The text as a JSON string literal, quotes included, always valid UTF-8: control characters as
// \uXXXX; well-formed UTF-8 sequences unchanged; every byte that is not part of one (a volume's
// texts are opaque bytes: a label may be Latin-1) replaced by U+FFFD, one per byte.
std::string jsonString(const std::string& text);
// {"name":...,"uuid":...,...} in the record's field order.
std::string volumeJson(const VolumeFields& volume);

// A table with a header row, each column padded to its widest cell, two blanks between columns,
// no trailing blanks.
std::string formatTable(const std::vector<std::string>& header,
                        const std::vector<std::vector<std::string>>& rows);
// The columns of `list`: INDEX NAME FORMAT LABEL UUID ACCESS DEVICE MOUNT MBR.
std::vector<std::string> volumeTableHeader();
std::vector<std::string> volumeTableRow(size_t index, const VolumeFields& volume);
// "name: value" lines, the names padded to one width, for `get`.
std::string formatVolumeDetails(const VolumeFields& volume);

// The meaning of the service's onEvent codes, or "" for a code it does not define.
std::string eventCodeName(unsigned int code);

}  // namespace volumectl
