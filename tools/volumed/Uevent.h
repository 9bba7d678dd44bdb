#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace volumed {

// One kernel device event as read from a NETLINK_KOBJECT_UEVENT socket (multicast group 1):
// "ACTION@DEVPATH\0KEY=VALUE\0...".
struct Uevent {
    std::string action;                             // "add", "remove", "change", ...
    std::string devpath;                            // "/devices/virtual/block/loop0/loop0p1"
    std::string subsystem;                          // "block"
    std::string devname;                            // "loop0p1" (relative to /dev)
    std::string devtype;                            // "disk" or "partition" for block devices
    std::map<std::string, std::string> properties;  // every KEY=VALUE pair
};

// Parses one datagram. Returns nothing for a message that is not a kernel uevent (for example
// udev's own "libudev" messages) or that is malformed: no "@" header, or a header that the
// ACTION and DEVPATH properties contradict. Never reads past `size`.
std::optional<Uevent> parseUevent(const char* data, size_t size);

}  // namespace volumed
