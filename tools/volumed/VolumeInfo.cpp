/*
 * Compares volume records and turns two snapshots into an ordered list of notifications. Volumes
 * are paired by name, and sameMedium() then decides whether a pair counts as a replacement (detach
 * and attach) or at most as a mount change.
 */
#include "VolumeInfo.h"

#include <map>

namespace volumed {

std::string VolumeInfo::accessPath() const {
    return mounted() ? mountPath : devicePath;
}

bool VolumeInfo::sameMedium(const VolumeInfo& other) const {
    return name == other.name && uuid == other.uuid && label == other.label &&
           format == other.format && devicePath == other.devicePath && mbrPath == other.mbrPath;
}

bool VolumeInfo::operator==(const VolumeInfo& other) const {
    return sameMedium(other) && mountPath == other.mountPath;
}

namespace {

// The index points into the snapshot's own elements, so it is valid only while that vector lives
// unmodified. With duplicate names the first one is kept.
std::map<std::string, const VolumeInfo*> byName(const Snapshot& snapshot) {
    std::map<std::string, const VolumeInfo*> index;
    for (const VolumeInfo& volume : snapshot) index.emplace(volume.name, &volume);
    return index;
}

VolumeChange mountEvent(const VolumeInfo& volume, size_t index) {
    VolumeChange change{VolumeChange::kEvent, volume};
    change.code = volume.mounted() ? kEventMounted : kEventUnmounted;
    change.value = static_cast<int>(index);
    return change;
}

}  // namespace

// Example: from {sda1, sdb1} to {sda1 now mounted, sdc1} the result is detach sdb1, mounted event
// with index 0, attach sdc1.
std::vector<VolumeChange> diffSnapshots(const Snapshot& before, const Snapshot& after) {
    std::vector<VolumeChange> changes;
    auto beforeByName = byName(before);
    auto afterByName = byName(after);
    for (const VolumeInfo& old : before) {
        auto found = afterByName.find(old.name);
        if (found == afterByName.end() || !found->second->sameMedium(old)) {
            changes.push_back({VolumeChange::kDetach, old});
        }
    }
    for (size_t i = 0; i < after.size(); ++i) {
        const VolumeInfo& now = after[i];
        auto found = beforeByName.find(now.name);
        if (found == beforeByName.end() || !found->second->sameMedium(now)) {
            // The attached record already carries its mount path, so no mount event is added for
            // it.
            changes.push_back({VolumeChange::kAttach, now});
        } else if (found->second->mountPath != now.mountPath) {
            changes.push_back(mountEvent(now, i));
        }
    }
    return changes;
}

}  // namespace volumed
