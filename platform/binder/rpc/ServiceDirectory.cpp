// Large-file interfaces on 32-bit targets too: readdir() and stat() otherwise fail with
// EOVERFLOW on 64-bit directory cookies and inode numbers.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#define LOG_TAG "binder-registry"

#include "ServiceDirectory.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include <log/log.h>

namespace android::rpc {

namespace {

constexpr size_t kMaxNameLength = 96;

bool fillAddress(const std::string& path, struct sockaddr_un* addr) {
    *addr = {};
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof addr->sun_path) return false;
    memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

mode_t socketMode() {
    const char* configured = getenv("BINDER_SOCKET_MODE");
    if (configured == nullptr || *configured == '\0') return 0600;
    char* end = nullptr;
    long mode = strtol(configured, &end, 8);
    if (*end != '\0' || mode < 0 || mode > 0777) return 0600;
    return static_cast<mode_t>(mode);
}

// Gives the socket just bound at `path` its mode without following a link: in a directory that
// others may write, the name may have been replaced by a link to some file of this user's since
// the bind. -1 with errno on failure (ELOOP when the name is no longer a socket).
int setSocketMode(const std::string& path, mode_t mode) {
    if (fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0) return 0;
    if (errno != ENOTSUP) return -1;
    // A link (which is refused so), or a C library that refuses the flag for every file (before
    // glibc 2.32): only a name that is still a socket has its mode set the plain way.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return -1;
    if (!S_ISSOCK(st.st_mode)) {
        errno = ELOOP;
        return -1;
    }
    return chmod(path.c_str(), mode);
}

// Binds and listens at a private temporary name in `dir`; returns the socket or -errno.
int listenAtTemporary(const std::string& tempPath) {
    struct sockaddr_un addr;
    if (!fillAddress(tempPath, &addr)) return BAD_VALUE;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -errno;
    // Accepted connections inherit it: the kernel reports the sender of every message.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
    unlink(tempPath.c_str());
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
        setSocketMode(tempPath, socketMode()) != 0 || listen(fd, 128) != 0) {
        int error = errno;
        close(fd);
        unlink(tempPath.c_str());
        return -error;
    }
    return fd;
}

}  // namespace

std::string ServiceDirectory::path() {
    if (const char* dir = getenv("BINDER_SOCKET_DIR"); dir != nullptr && *dir != '\0') return dir;
    if (const char* run = getenv("XDG_RUNTIME_DIR"); run != nullptr && *run != '\0') {
        return std::string(run) + "/binder";
    }
    return "/tmp/binder-" + std::to_string(getuid());
}

namespace {

// The rule shared by publishers and clients: a directory (not a link) and, for the per-user
// defaults, owned by this user and closed to writes by others.
status_t checkDirectory(const std::string& dir, const struct stat& st) {
    const char* configured = getenv("BINDER_SOCKET_DIR");
    const bool isDefault = configured == nullptr || *configured == '\0';
    if (!S_ISDIR(st.st_mode)) {
        ALOGE("refusing the service directory %s: it is not a directory", dir.c_str());
        return PERMISSION_DENIED;
    }
    if (isDefault && (st.st_uid != getuid() || (st.st_mode & 022) != 0)) {
        ALOGE("refusing the service directory %s: it is not private to this user (owner uid %d, "
              "mode %03o)",
              dir.c_str(), static_cast<int>(st.st_uid), static_cast<unsigned>(st.st_mode & 0777));
        return PERMISSION_DENIED;
    }
    return OK;
}

}  // namespace

status_t ServiceDirectory::ensure(const std::string& dir) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        ALOGE("cannot create the service directory %s: %s", dir.c_str(), strerror(errno));
        return -errno;
    }
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) {
        ALOGE("cannot use the service directory %s: %s", dir.c_str(), strerror(errno));
        return PERMISSION_DENIED;
    }
    return checkDirectory(dir, st);
}

status_t ServiceDirectory::checkForLookup(const std::string& dir, uid_t* owner) {
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) return NAME_NOT_FOUND;
    if (status_t status = checkDirectory(dir, st); status != OK) return status;
    *owner = st.st_uid;
    return OK;
}

bool ServiceDirectory::validName(const std::string& name) {
    if (name.empty() || name.size() > kMaxNameLength || name[0] == '.') return false;
    return std::none_of(name.begin(), name.end(), [](char c) { return c == '/' || c == '\0'; });
}

ServiceDirectory::FileId ServiceDirectory::fileId(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return FileId{};
    return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                  static_cast<int64_t>(st.st_ctim.tv_sec),
                  static_cast<int64_t>(st.st_ctim.tv_nsec)};
}

bool ServiceDirectory::isLive(const std::string& path) {
    struct sockaddr_un addr;
    if (!fillAddress(path, &addr)) return false;
    // Without blocking: a listener whose backlog is full (stopped, or saturated) would keep a
    // blocking connect for as long as it does not accept. That full backlog is its answer.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    bool live = connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0 ||
                errno == EAGAIN;
    close(fd);
    return live;
}

namespace {

// The directory's lock, taken by publishers of every process around the check of a name in use
// and its replacement (flock on the directory itself, so no extra file appears in it). A holder
// that never lets go (a stopped publisher) is waited for kLockWaitMs at most.
class DirectoryLock {
public:
    explicit DirectoryLock(const std::string& dir)
        : mFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {
        if (mFd < 0) {
            mStatus = -errno;
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(ServiceDirectory::kLockWaitMs);
        struct timespec pause = {0, 1000000};
        while (flock(mFd, LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) ||
                std::chrono::steady_clock::now() >= deadline) {
                mStatus = errno == EWOULDBLOCK ? TIMED_OUT : -errno;
                ALOGE("cannot lock the service directory %s: %s", dir.c_str(),
                      mStatus == TIMED_OUT ? "another publisher holds it" : strerror(-mStatus));
                return;
            }
            nanosleep(&pause, nullptr);
            pause.tv_nsec = std::min<long>(pause.tv_nsec * 2, 16000000);  // up to 16 ms
        }
        mStatus = OK;
    }
    ~DirectoryLock() {
        if (mFd >= 0) close(mFd);  // lets the lock go
    }
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

    status_t status() const { return mStatus; }

private:
    const int mFd;
    status_t mStatus = UNKNOWN_ERROR;
};

// Under the directory's lock: gives the listening socket at `tempPath` the name `finalPath`,
// unless a live socket other than `replacing` has it.
status_t takeName(const std::string& tempPath, const std::string& finalPath,
                  const ServiceDirectory::FileId* replacing) {
    const ServiceDirectory::FileId current = ServiceDirectory::fileId(finalPath);
    if (current != ServiceDirectory::FileId{}) {
        const bool ours = replacing != nullptr && *replacing == current;
        if (!ours && ServiceDirectory::isLive(finalPath)) return ALREADY_EXISTS;
    }
    // Replaces a stale file (or the caller's own) in one step: lookups find the old file or
    // the new one, never nothing.
    if (rename(tempPath.c_str(), finalPath.c_str()) != 0) return -errno;
    return OK;
}

}  // namespace

status_t ServiceDirectory::publish(const std::string& dir, const std::string& name,
                                   const FileId* replacing, int* fd, FileId* id) {
    static std::atomic<unsigned> sCounter{0};
    const std::string finalPath = dir + "/" + name;
    const std::string tempPath =
            dir + "/.tmp-" + std::to_string(getpid()) + "-" + std::to_string(sCounter++);
    struct sockaddr_un probe;
    if (!fillAddress(finalPath, &probe) || !fillAddress(tempPath, &probe)) return BAD_VALUE;
    int listener = listenAtTemporary(tempPath);
    if (listener < 0) return listener;
    status_t status;
    FileId published;
    {
        DirectoryLock lock(dir);
        status = lock.status();
        if (status == OK) status = takeName(tempPath, finalPath, replacing);
        // Read under the lock: the rename changed the file, and nobody else may replace it
        // before this.
        if (status == OK) published = fileId(finalPath);
    }
    if (status != OK) {
        unlink(tempPath.c_str());
        close(listener);
        return status;
    }
    *fd = listener;
    *id = published;
    return OK;
}

void ServiceDirectory::unpublish(const std::string& dir, const std::string& name,
                                 const FileId& id) {
    // Without the directory's lock: while the caller's socket still listens, no publisher
    // replaces it, so the file checked is the file removed.
    const std::string finalPath = dir + "/" + name;
    if (fileId(finalPath) == id) unlink(finalPath.c_str());
}

std::vector<std::string> ServiceDirectory::list(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    for (;;) {
        errno = 0;
        struct dirent* entry = readdir(d);
        if (entry == nullptr) {
            if (errno != 0) ALOGE("cannot list %s: %s", dir.c_str(), strerror(errno));
            break;
        }
        std::string name = entry->d_name;
        if (!validName(name)) continue;
        struct stat st;
        std::string full = dir + "/" + name;
        if (lstat(full.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && isLive(full)) {
            names.push_back(name);
        }
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace android::rpc
