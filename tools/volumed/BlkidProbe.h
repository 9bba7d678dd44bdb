#pragma once

#include <string>

namespace volumed {

// What libblkid finds on a device or an image file. Texts it does not find are empty.
struct ProbeResult {
    bool opened = false;         // false when the device could not be opened (see error)
    std::string error;           // strerror text when !opened
    std::string uuid;            // file-system UUID
    std::string label;           // file-system label
    std::string format;          // file-system type ("vfat", "ext4", "swap", ...)
    std::string partitionTable;  // partition-table type ("dos", "gpt") on a whole disk
};

// Probes `path` for a file system (type, UUID, label) and for a partition table. Opens the
// path read-only; safe to call from any thread.
ProbeResult probeDevice(const std::string& path);

}  // namespace volumed
