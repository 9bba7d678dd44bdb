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
    // Only completed changes: a write is seen when the writer closes the file, a replacement
    // when it is renamed into place.
    uint32_t mask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;
    if (inotify_add_watch(fd, mDirectory.c_str(), mask) < 0) {
        int error = errno;
        ::close(fd);
        return -error;
    }
    mInotifyFd = fd;
    return 0;
}

void SimulateSource::close() {
    if (mInotifyFd >= 0) ::close(mInotifyFd);
    mInotifyFd = -1;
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
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return relevant;
}

Snapshot SimulateSource::scan(bool /*full: nothing is cached*/) {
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
    return "simulation file " + mPath + (mInotifyFd >= 0 ? " (watched)" : " (not watched)");
}

}  // namespace volumed
