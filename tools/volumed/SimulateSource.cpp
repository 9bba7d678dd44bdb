#define LOG_TAG "volumed"

#include "SimulateSource.h"

#include <fcntl.h>
#include <log/log.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

namespace {

// Appends what `fd` holds to *text, up to one byte more than `limit` (which tells a file that is
// too large, also one that grows while it is read). False on a read error (in errno).
bool readAtMost(int fd, size_t limit, std::string* text) {
    char chunk[16 * 1024];
    while (text->size() <= limit) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        text->append(chunk, static_cast<size_t>(n));
    }
    return true;
}

// Reads the simulation file whole into *text. False when there is nothing to read, with a
// warning unless the file is simply not there: a path that is not a regular file, or a file
// larger than kMaxSimulateFileBytes, is ignored. Never waits: a FIFO or a device put at the path
// is opened without blocking and not read, so a rescan cannot hang the watcher thread, and the
// size limit keeps a runaway file from exhausting memory.
bool readSimulateFile(const std::string& path, std::string* text) {
    constexpr size_t kLimit = SimulateSource::kMaxSimulateFileBytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno != ENOENT) {
            ALOGW("%s: cannot be read: %s (no volumes)", path.c_str(), strerror(errno));
        }
        return false;
    }
    struct stat st;
    bool ok = false;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ALOGW("%s: not a regular file (ignored: no volumes)", path.c_str());
    } else if (!readAtMost(fd, kLimit, text)) {
        ALOGW("%s: cannot be read: %s (no volumes)", path.c_str(), strerror(errno));
    } else if (text->size() > kLimit) {
        ALOGW("%s: larger than %zu bytes (ignored: no volumes)", path.c_str(), kLimit);
    } else {
        ok = true;
    }
    ::close(fd);
    return ok;
}

}  // namespace

Snapshot SimulateSource::scan(bool /*full: nothing is cached*/) {
    if (mDirectoryLost) watchDirectory();  // fails quietly while the directory is still missing
    std::string text;
    if (!readSimulateFile(mPath, &text)) return {};
    SimulateFile file = parseSimulateFile(text);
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
