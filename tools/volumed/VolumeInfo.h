#pragma once

#include <string>
#include <vector>

namespace volumed {

// The text every field of a volume record holds when the service does not know it.
inline const char kUnknown[] = "unknown";

// One volume as the service sees it: plain values, copied freely between threads.
struct VolumeInfo {
    std::string name;        // kernel name ("sdb1"), the key of a volume in a snapshot
    std::string uuid;        // file-system UUID, or "unknown"
    std::string label;       // file-system label, or "unknown"
    std::string format;      // file-system type ("vfat", "ext4"), or "unknown"
    std::string devicePath;  // device node ("/dev/sdb1")
    std::string mountPath;   // first mount point, or "unknown" when not mounted
    std::string mbrPath;     // device node of the disk holding the partition table; a whole
                             // disk without one names itself

    // The path through which an application reaches the volume's files: the mount path while
    // mounted, otherwise the device path.
    std::string accessPath() const;
    bool mounted() const { return mountPath != kUnknown && !mountPath.empty(); }

    // Same medium: everything but the mount path is equal.
    bool sameMedium(const VolumeInfo& other) const;
    bool operator==(const VolumeInfo& other) const;
};

using Snapshot = std::vector<VolumeInfo>;

// Codes of the generic events (onEvent) the service sends; the value is always the index of the
// volume in the service's list after the change.
enum EventCode : unsigned int {
    kEventMounted = 1,    // the volume was mounted, or moved to another mount point
    kEventUnmounted = 2,  // the volume is no longer mounted
};

// One notification the service owes its clients when its list moves from one snapshot to the next.
struct VolumeChange {
    enum Kind { kAttach, kDetach, kEvent } kind;
    VolumeInfo volume;      // the attached volume, or the detached one as it was last seen
    unsigned int code = 0;  // kEvent only
    int value = 0;          // kEvent only: index in the new snapshot
};

// The changes from `before` to `after`, matched by name: first the detaches in the order of
// `before` (volumes gone, or whose medium changed), then, in the order of `after`, an attach for
// each new or changed medium and a mount event for each volume whose mount path alone changed.
std::vector<VolumeChange> diffSnapshots(const Snapshot& before, const Snapshot& after);

}  // namespace volumed
