#pragma once

#include <stddef.h>

#include <string>

#include "VolumeSource.h"

namespace volumed {

// Volumes read from a simulation file (format in SimulateFile.h). The file is watched with
// inotify on its directory, so both in-place writes and editors that replace the file are seen;
// a missing file means no volumes, and so does a path that is not a regular file (a FIFO, a
// device) or a file larger than kMaxSimulateFileBytes, with a warning: such a file is never
// waited on or read. Lines that cannot be parsed are logged and skipped. When the
// directory is removed the watch ends (logged, and shown by describe()); every scan, such as the
// one SIGHUP asks for, watches it again once it is back.
class SimulateSource : public VolumeSource {
public:
    // The largest simulation file read (thousands of volumes' lines).
    static constexpr size_t kMaxSimulateFileBytes = 1024 * 1024;

    explicit SimulateSource(std::string path);
    ~SimulateSource() override;

    int open() override;
    void close() override;
    std::vector<pollfd> pollFds() const override;
    bool consume(const pollfd& ready) override;
    Snapshot scan(bool full) override;
    std::string describe() const override;
    std::string mode() const override { return "simulate"; }

private:
    // Adds the watch on mDirectory to mInotifyFd. Returns 0 or -errno.
    int watchDirectory();

    const std::string mPath;
    const std::string mDirectory;
    const std::string mFileName;
    int mInotifyFd = -1;
    int mWatch = -1;              // the directory's watch descriptor; -1 when not watched
    bool mDirectoryLost = false;  // the directory was removed while watched
};

}  // namespace volumed
