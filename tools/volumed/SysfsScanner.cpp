#include "SysfsScanner.h"

#include <algorithm>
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
    device.isPartition = fs::exists(deviceDir / "partition", error);
    if (device.isPartition) {
        fs::path diskDir = deviceDir.parent_path();
        device.diskName = diskDir.filename().string();
        device.diskPath = (devRoot / deviceNodeName(diskDir, device.diskName)).string();
    } else {
        device.diskName = device.name;
        device.diskPath = device.devicePath;
    }
    return device;
}

}  // namespace

std::vector<BlockDevice> scanBlockDevices(const std::string& sysfsRoot,
                                          const std::string& devRoot) {
    std::vector<BlockDevice> devices;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(fs::path(sysfsRoot) / "class/block", error)) {
        if (auto device = describe(entry.path(), devRoot)) devices.push_back(*device);
    }
    std::sort(devices.begin(), devices.end(),
              [](const BlockDevice& a, const BlockDevice& b) { return a.name < b.name; });
    return devices;
}

}  // namespace volumed
