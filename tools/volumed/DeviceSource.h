#pragma once

#include <map>
#include <set>
#include <string>

#include "BlkidProbe.h"
#include "SysfsScanner.h"
#include "VolumeSource.h"

namespace volumed {

// The machine's block devices: listed from sysfs, probed with libblkid, mount paths from
// /proc/self/mountinfo; changes seen through kernel uevents (netlink, group 1) and the mount
// table's poll notification.
//
// Which devices are volumes: every partition, and every whole disk that has no partition table
// (or that carries a file system beside one), of non-zero size. Devices that cannot be opened
// (not root) are listed with "unknown" UUID, label and format.
class DeviceSource : public VolumeSource {
public:
    DeviceSource(std::string sysfsRoot = "/sys", std::string devRoot = "/dev",
                 std::string mountInfoPath = "/proc/self/mountinfo");
    ~DeviceSource() override;

    int open() override;
    void close() override;
    std::vector<pollfd> pollFds() const override;
    bool consume(const pollfd& ready) override;
    Snapshot scan(bool full) override;
    std::string describe() const override;
    std::string mode() const override { return "devices"; }

private:
    struct CachedProbe {
        std::string deviceNumber;
        ProbeResult result;
    };

    bool consumeUevents();
    const ProbeResult& probeCached(const BlockDevice& device);

    const std::string mSysfsRoot;
    const std::string mDevRoot;
    const std::string mMountInfoPath;
    int mUeventFd = -1;
    int mMountInfoFd = -1;
    std::map<std::string, CachedProbe> mProbes;  // by kernel name
    std::set<std::string> mStale;                // names a uevent reported since the last scan
};

}  // namespace volumed
