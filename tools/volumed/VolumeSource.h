#pragma once

#include <poll.h>

#include <string>
#include <vector>

#include "VolumeInfo.h"

namespace volumed {

// Where the service's volumes come from: the machine's block devices, or a simulation file.
// A source is used by one thread at a time: the service's watcher thread, between open() and
// close(), or the thread that calls scan() while the source is closed.
class VolumeSource {
public:
    virtual ~VolumeSource() = default;

    // Starts watching. Returns 0, or a negative errno value when the source cannot be watched.
    virtual int open() = 0;
    virtual void close() = 0;

    // The descriptors the watcher polls while the source is open.
    virtual std::vector<pollfd> pollFds() const = 0;
    // Reads what a ready descriptor holds. Returns true when the volumes may have changed.
    virtual bool consume(const pollfd& ready) = 0;

    // The current volumes. `full` forgets every cached result (probes, file contents).
    virtual Snapshot scan(bool full) = 0;

    // One line for the version string and the dump: what is watched and how.
    virtual std::string describe() const = 0;
    // Short name of the mode: "devices" or "simulate".
    virtual std::string mode() const = 0;
};

}  // namespace volumed
