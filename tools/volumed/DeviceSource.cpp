/*
 * Turns the machine's block devices into volume snapshots and tells a poll loop when a new
 * snapshot is due. open() sets up the descriptors that pollFds() offers, consume() notes which
 * devices changed, and scan() combines the sysfs list with probe results and mount points. The
 * probe cache and the set of stale names carry state from consume() to scan(); no lock guards
 * them, so calls must not overlap.
 */
#include "DeviceSource.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "MountTable.h"
#include "Uevent.h"

namespace volumed {

namespace {

std::string readWholeFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string orUnknown(const std::string& text) {
    return text.empty() ? std::string(kUnknown) : text;
}

// A disk with table "gpt" and no format is left out, while its partitions are listed by
// themselves. A disk that could not be opened has both texts empty and therefore counts as a
// volume.
bool isVolume(const BlockDevice& device, const ProbeResult& probe) {
    if (device.sizeSectors == 0) return false;
    if (device.isPartition) return true;
    return probe.partitionTable.empty() || !probe.format.empty();
}

int openUeventSocket() {
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) return -errno;
    sockaddr_nl address = {};
    address.nl_family = AF_NETLINK;
    address.nl_groups = 1;  // the kernel's own events
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Saved first, because close() may overwrite errno.
        int error = errno;
        ::close(fd);
        return -error;
    }
    return fd;
}

}  // namespace

DeviceSource::DeviceSource(std::string sysfsRoot, std::string devRoot, std::string mountInfoPath)
    : mSysfsRoot(std::move(sysfsRoot)),
      mDevRoot(std::move(devRoot)),
      mMountInfoPath(std::move(mountInfoPath)) {}

DeviceSource::~DeviceSource() {
    close();
}

int DeviceSource::open() {
    // Makes a repeated open() start afresh instead of leaking the earlier descriptors.
    close();
    int fd = openUeventSocket();
    if (fd < 0) return fd;
    mUeventFd = fd;
    // The mount table reports changes as POLLPRI; without it, mount paths are only refreshed
    // by device events and rescans.
    mMountInfoFd = ::open(mMountInfoPath.c_str(), O_RDONLY | O_CLOEXEC);
    return 0;
}

void DeviceSource::close() {
    if (mUeventFd >= 0) ::close(mUeventFd);
    if (mMountInfoFd >= 0) ::close(mMountInfoFd);
    mUeventFd = mMountInfoFd = -1;
}

std::vector<pollfd> DeviceSource::pollFds() const {
    std::vector<pollfd> fds;
    if (mUeventFd >= 0) fds.push_back({mUeventFd, POLLIN, 0});
    if (mMountInfoFd >= 0) fds.push_back({mMountInfoFd, POLLPRI, 0});
    return fds;
}

// True means that the caller should scan again. Uevents have to be read until the socket is empty,
// whereas a mount table change needs no read.
bool DeviceSource::consume(const pollfd& ready) {
    if (ready.fd == mUeventFd) return consumeUevents();
    // The mount table's change flag is cleared by the poll that reported it.
    return ready.fd == mMountInfoFd && (ready.revents & (POLLPRI | POLLERR));
}

bool DeviceSource::consumeUevents() {
    bool relevant = false;
    char buffer[8192];
    for (;;) {
        ssize_t size = recv(mUeventFd, buffer, sizeof buffer, 0);
        if (size < 0 && errno == ENOBUFS) {
            // Events were lost: every cached probe may be out of date.
            mProbes.clear();
            relevant = true;
            continue;
        }
        if (size < 0) break;  // EAGAIN: drained
        auto event = parseUevent(buffer, static_cast<size_t>(size));
        if (!event || event->subsystem != "block") continue;
        relevant = true;
        // The last path component is the kernel name that keys the cache: a devpath ending in
        // "/block/sda/sda1" marks "sda1" stale.
        size_t slash = event->devpath.rfind('/');
        mStale.insert(event->devpath.substr(slash == std::string::npos ? 0 : slash + 1));
    }
    return relevant;
}

const ProbeResult& DeviceSource::probeCached(const BlockDevice& device) {
    auto found = mProbes.find(device.name);
    // A cached result is reused only while the name still has the same device number and no uevent
    // has named it. The number catches a kernel name that was given to another device.
    if (found == mProbes.end() || found->second.deviceNumber != device.deviceNumber ||
        mStale.count(device.name)) {
        found = mProbes.insert_or_assign(device.name, CachedProbe{device.deviceNumber,
                                                                  probeDevice(device.devicePath)})
                        .first;
    }
    return found->second.result;
}

Snapshot DeviceSource::scan(bool full) {
    if (full) mProbes.clear();
    MountTable mounts = parseMountInfo(readWholeFile(mMountInfoPath));
    std::vector<BlockDevice> devices = scanBlockDevices(mSysfsRoot, mDevRoot);
    std::map<std::string, CachedProbe> kept;
    Snapshot volumes;
    for (const BlockDevice& device : devices) {
        // The conditional yields a temporary copy, whose life the reference extends, so the later
        // changes to mProbes cannot leave it dangling. Devices of size zero are not probed.
        const ProbeResult& probe = device.sizeSectors ? probeCached(device) : ProbeResult();
        // Only devices present with a non-zero size are carried over; swapping in this map after
        // the loop forgets the rest, so a device that returns is probed anew.
        if (device.sizeSectors) kept[device.name] = mProbes[device.name];
        if (!isVolume(device, probe)) continue;
        auto mount = mounts.find(device.deviceNumber);
        volumes.push_back({device.name, orUnknown(probe.uuid), orUnknown(probe.label),
                           orUnknown(probe.format), device.devicePath,
                           mount == mounts.end() ? std::string(kUnknown) : mount->second,
                           device.diskPath});
    }
    mProbes.swap(kept);
    // Cleared only after the loop, since probeCached consults the names for every device it looks
    // up.
    mStale.clear();
    return volumes;
}

std::string DeviceSource::describe() const {
    return "block devices from " + mSysfsRoot +
           "/class/block, probed with libblkid; "
           "uevents " +
           std::string(mUeventFd >= 0 ? "watched" : "not watched") + ", mount table " +
           mMountInfoPath + (mMountInfoFd >= 0 ? " watched" : " not watched");
}

}  // namespace volumed
