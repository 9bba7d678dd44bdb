#include "SysfsScanner.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

namespace volumed {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> readFirstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return line;
}

// DEVNAME from a device's uevent file, or the kernel name with '!' turned into '/'.
std::string deviceNodeName(const fs::path& deviceDir, const std::string& name) {
    std::ifstream in(deviceDir / "uevent");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("DEVNAME=", 0) == 0) return line.substr(8);
    }
    std::string node = name;
    std::replace(node.begin(), node.end(), '!', '/');
    return node;
}

std::optional<BlockDevice> describe(const fs::path& entry, const fs::path& devRoot) {
    std::error_code error;
    fs::path deviceDir = fs::canonical(entry, error);
    if (error) return std::nullopt;
    auto number = readFirstLine(deviceDir / "dev");
    auto size = readFirstLine(deviceDir / "size");
    if (!number || !size) return std::nullopt;

    BlockDevice device;
    device.name = entry.filename().string();
    device.deviceNumber = *number;
    device.devicePath = (devRoot / deviceNodeName(deviceDir, device.name)).string();
    device.sizeSectors = std::strtoull(size->c_str(), nullptr, 10);
    // A partition's directory lies inside its disk's. The "partition" attribute says so too, but
    // it goes first while the kernel removes a partition; the disk's "dev" file stays until the
    // partitions have gone, so a partition being removed is never taken for a disk of its own.
    const fs::path diskDir = deviceDir.parent_path();
    device.isPartition =
            fs::exists(deviceDir / "partition", error) || fs::exists(diskDir / "dev", error);
    if (device.isPartition) {
        device.diskName = diskDir.filename().string();
        device.diskPath = (devRoot / deviceNodeName(diskDir, device.diskName)).string();
    } else {
        device.diskName = device.name;
        device.diskPath = device.devicePath;
    }
    return device;
}

// Kernel names in natural order: "loop2" before "loop10", "sda2" before "sda10".
bool naturalLess(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isdigit(static_cast<unsigned char>(a[i])) &&
            isdigit(static_cast<unsigned char>(b[j]))) {
            size_t endA = a.find_first_not_of("0123456789", i);
            size_t endB = b.find_first_not_of("0123456789", j);
            std::string numberA = a.substr(i, endA == std::string::npos ? endA : endA - i);
            std::string numberB = b.substr(j, endB == std::string::npos ? endB : endB - j);
            numberA.erase(0, std::min(numberA.find_first_not_of('0'), numberA.size() - 1));
            numberB.erase(0, std::min(numberB.find_first_not_of('0'), numberB.size() - 1));
            if (numberA.size() != numberB.size()) return numberA.size() < numberB.size();
            if (numberA != numberB) return numberA < numberB;
            i = endA == std::string::npos ? a.size() : endA;
            j = endB == std::string::npos ? b.size() : endB;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i, ++j;
        }
    }
    return a.size() - i < b.size() - j;
}

}  // namespace

std::vector<BlockDevice> scanBlockDevices(const std::string& sysfsRoot,
                                          const std::string& devRoot) {
    std::vector<BlockDevice> devices;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(fs::path(sysfsRoot) / "class/block", error)) {
        if (auto device = describe(entry.path(), devRoot)) devices.push_back(*device);
    }
    std::sort(devices.begin(), devices.end(), [](const BlockDevice& a, const BlockDevice& b) {
        return naturalLess(a.name, b.name);
    });
    return devices;
}

}  // namespace volumed
