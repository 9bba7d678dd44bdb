#define LOG_TAG "volumed"

#include "SimulateSource.h"

#include <log/log.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "SimulateFile.h"

namespace volumed {

namespace {

std::string directoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string fileNameOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

SimulateSource::SimulateSource(std::string path)
    : mPath(std::move(path)), mDirectory(directoryOf(mPath)), mFileName(fileNameOf(mPath)) {}

SimulateSource::~SimulateSource() {
    close();
}

int SimulateSource::open() {
    close();
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return -errno;
    mInotifyFd = fd;
    int status = watchDirectory();
    if (status < 0) close();
    return status;
}

int SimulateSource::watchDirectory() {
    // Only completed changes: a write is seen when the writer closes the file, a replacement
    // when it is renamed into place.
    uint32_t mask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;
    int watch = inotify_add_watch(mInotifyFd, mDirectory.c_str(), mask);
    if (watch < 0) return -errno;
    if (mDirectoryLost) ALOGI("watching %s again", mDirectory.c_str());
    mWatch = watch;
    mDirectoryLost = false;
    return 0;
}

void SimulateSource::close() {
    if (mInotifyFd >= 0) ::close(mInotifyFd);
    mInotifyFd = -1;
    mWatch = -1;
    mDirectoryLost = false;
}

std::vector<pollfd> SimulateSource::pollFds() const {
    if (mInotifyFd < 0) return {};
    return {{mInotifyFd, POLLIN, 0}};
}

bool SimulateSource::consume(const pollfd& ready) {
    if (ready.fd != mInotifyFd) return false;
    bool relevant = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        ssize_t size = read(mInotifyFd, buffer, sizeof buffer);
        if (size <= 0) break;
        for (ssize_t offset = 0; offset < size;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            if (event->len > 0 && mFileName == event->name) relevant = true;
            if (event->mask & IN_Q_OVERFLOW) relevant = true;
            // The directory itself went away (removed, or its file system unmounted): the
            // kernel dropped the watch. The file is gone with it; a later scan watches anew.
            if ((event->mask & IN_IGNORED) && event->wd == mWatch) {
                ALOGW("%s was removed; %s is no longer watched (SIGHUP watches it again once the "
                      "directory is back)",
                      mDirectory.c_str(), mPath.c_str());
                mWatch = -1;
                mDirectoryLost = true;
                relevant = true;
            }
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return relevant;
}

Snapshot SimulateSource::scan(bool /*full: nothing is cached*/) {
    if (mDirectoryLost) watchDirectory();  // fails quietly while the directory is still missing
    std::ifstream in(mPath);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    SimulateFile file = parseSimulateFile(text.str());
    for (const std::string& error : file.errors) {
        ALOGW("%s: %s (line skipped)", mPath.c_str(), error.c_str());
    }
    return file.volumes;
}

std::string SimulateSource::describe() const {
    if (mDirectoryLost) {
        return "simulation file " + mPath +
               " (not watched: its directory was removed; SIGHUP watches it again)";
    }
    return "simulation file " + mPath + (mWatch >= 0 ? " (watched)" : " (not watched)");
}

}  // namespace volumed
