#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace volumed {

// One block device as sysfs describes it.
struct BlockDevice {
    std::string name;          // kernel name, e.g. "loop0p1"
    std::string devicePath;    // device node, e.g. "/dev/loop0p1"
    std::string deviceNumber;  // "MAJOR:MINOR"
    bool isPartition = false;
    std::string diskName;      // the disk holding a partition; the device itself for a disk
    std::string diskPath;      // that disk's device node
    uint64_t sizeSectors = 0;  // size in 512-byte sectors
};

// Lists the block devices of `sysfsRoot`/class/block in natural name order ("sda2" before
// "sda10"), with device nodes under `devRoot` (named by DEVNAME in each device's uevent file, so
// "cciss!c0d0" becomes "cciss/c0d0"). Entries that cannot be read are skipped. Reads files only;
// no device is opened.
std::vector<BlockDevice> scanBlockDevices(const std::string& sysfsRoot = "/sys",
                                          const std::string& devRoot = "/dev");

}  // namespace volumed
