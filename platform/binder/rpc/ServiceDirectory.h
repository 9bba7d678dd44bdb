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
    // Binds a listening socket and publishes it as `dir`/`name` atomically (a name never
    // appears before its socket listens). A live socket already there gives ALREADY_EXISTS; a
    // stale one is replaced. On success *fd is the listening socket and *inode its file.
    [[nodiscard]] static status_t publish(const std::string& dir, const std::string& name, int* fd,
                                          uint64_t* inode);
    // Removes `dir`/`name` if it is still the file `inode`.
    static void unpublish(const std::string& dir, const std::string& name, uint64_t inode);
    // Names of the sockets in `dir` that accept connections, sorted.
    static std::vector<std::string> list(const std::string& dir);
    // True when something listens on `path`.
    static bool isLive(const std::string& path);
};

}  // namespace android::rpc
