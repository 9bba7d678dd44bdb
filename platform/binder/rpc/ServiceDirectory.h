#pragma once

// Where the service registry keeps its names: one listening Unix socket per service, named after
// it, in one directory. The directory is $BINDER_SOCKET_DIR, else $XDG_RUNTIME_DIR/binder, else
// /tmp/binder-<uid>; it is created with mode 0700. Sockets get mode 0600 (or
// $BINDER_SOCKET_MODE, octal) so that other users cannot connect unless configured so.
//
// Pure file-system logic; no binder objects. Safe to call from any thread.

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include <utils/Errors.h>

namespace android::rpc {

class ServiceDirectory {
public:
    // Which socket file a name is, beyond its inode number (which the file system gives the
    // next file once one is removed): the device, the inode and its last change, as stat()
    // reports them. All zero for no file.
    struct FileId {
        uint64_t device = 0;
        uint64_t inode = 0;
        int64_t changedSec = 0;
        int64_t changedNsec = 0;
        bool operator==(const FileId& other) const {
            return device == other.device && inode == other.inode &&
                   changedSec == other.changedSec && changedNsec == other.changedNsec;
        }
        bool operator!=(const FileId& other) const { return !(*this == other); }
    };
    // The file at `path` now, or FileId{} when there is none.
    static FileId fileId(const std::string& path);

    // The directory as the environment names it now (read at every call, so that a process may
    // change it between uses).
    static std::string path();
    // Creates the directory when missing and checks that it is safe: a directory (not a link),
    // and, for the per-user defaults, owned by this user and closed to others.
    // PERMISSION_DENIED (with a log line) otherwise.
    [[nodiscard]] static status_t ensure(const std::string& dir);
    // For a lookup: checks the directory as ensure() does, without creating it, and gives the
    // user whose services it holds (its owner) in *owner. NAME_NOT_FOUND when it does not
    // exist; PERMISSION_DENIED (with a log line) when it is unsafe.
    [[nodiscard]] static status_t checkForLookup(const std::string& dir, uid_t* owner);
    // True for names usable as a file name in the directory.
    static bool validName(const std::string& name);
    // Binds a listening socket and publishes it as `dir`/`name` atomically: bound and listening
    // under a temporary name, then renamed to its name, so that the name never appears before
    // its socket listens and, when it replaces a file, never goes missing in between. A live
    // socket already there gives ALREADY_EXISTS, unless it is the file `replacing` (the
    // caller's own, which it means to replace); a stale one (nothing listens) is replaced.
    // Publishers of all processes take the directory's lock (flock) around that check and the
    // rename, so that of several publishing over one stale name exactly one wins; a holder of
    // the lock that does not let go within kLockWaitMs (a stopped process) gives TIMED_OUT.
    // On success *fd is the listening socket and *id its file.
    [[nodiscard]] static status_t publish(const std::string& dir, const std::string& name,
                                          const FileId* replacing, int* fd, FileId* id);
    // Removes `dir`/`name` if it is still the file `id`.
    static void unpublish(const std::string& dir, const std::string& name, const FileId& id);
    // Names of the sockets in `dir` that accept connections, sorted. Never waits on a service.
    static std::vector<std::string> list(const std::string& dir);
    // True when something listens on `path`: it accepts connections, or its listen backlog is
    // full (a stopped or saturated service is alive). Never waits.
    static bool isLive(const std::string& path);

    // How long publish() waits for another publisher's lock on the directory.
    static constexpr int kLockWaitMs = 2000;
};

}  // namespace android::rpc
