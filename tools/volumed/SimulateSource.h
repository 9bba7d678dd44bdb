#pragma once

#include <string>

#include "VolumeSource.h"

namespace volumed {

// Volumes read from a simulation file (format in SimulateFile.h). The file is watched with
// inotify on its directory, so both in-place writes and editors that replace the file are seen;
// a missing file means no volumes. Lines that cannot be parsed are logged and skipped.
class SimulateSource : public VolumeSource {
public:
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
    const std::string mPath;
    const std::string mDirectory;
    const std::string mFileName;
    int mInotifyFd = -1;
};

}  // namespace volumed
