/*
 * Opens a device or image once and runs two libblkid passes over the same descriptor, each with
 * its own probe and its own fields of the shared result, so that a pass that finds nothing leaves
 * the other's texts alone.
 */
#include "BlkidProbe.h"

#include <blkid.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace volumed {

namespace {

struct ProbeDeleter {
    void operator()(blkid_probe probe) const { blkid_free_probe(probe); }
};
using ProbePtr = std::unique_ptr<std::remove_pointer_t<blkid_probe>, ProbeDeleter>;

std::string lookup(blkid_probe probe, const char* name) {
    const char* value = nullptr;
    // The text belongs to the probe, so it is copied into a string before probePass frees the
    // probe.
    if (blkid_probe_lookup_value(probe, name, &value, nullptr) != 0 || value == nullptr) {
        return std::string();
    }
    return value;
}

// One probing pass over an open device; `partitions` selects the partition-table chain instead
// of the file-system chain, which keeps an ambiguous result in one from hiding the other.
void probePass(int fd, bool partitions, ProbeResult& result) {
    ProbePtr probe(blkid_new_probe());
    if (!probe || blkid_probe_set_device(probe.get(), fd, 0, 0) != 0) return;
    blkid_probe_enable_superblocks(probe.get(), partitions ? 0 : 1);
    blkid_probe_enable_partitions(probe.get(), partitions ? 1 : 0);
    if (!partitions) {
        blkid_probe_set_superblocks_flags(
                probe.get(), BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE);
    }
    // Nonzero covers an error, nothing found and an ambiguous result alike; the fields of this
    // pass then stay empty.
    if (blkid_do_safeprobe(probe.get()) != 0) return;
    if (partitions) {
        result.partitionTable = lookup(probe.get(), "PTTYPE");
    } else {
        result.uuid = lookup(probe.get(), "UUID");
        result.label = lookup(probe.get(), "LABEL");
        result.format = lookup(probe.get(), "TYPE");
    }
}

}  // namespace

ProbeResult probeDevice(const std::string& path) {
    ProbeResult result;
    // O_NONBLOCK keeps the open from waiting, for instance on a FIFO without a writer.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        result.error = strerror(errno);
        return result;
    }
    result.opened = true;
    probePass(fd, false, result);
    probePass(fd, true, result);
    close(fd);
    return result;
}

}  // namespace volumed
