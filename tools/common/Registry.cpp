/*
 * Works out which directory holds the service sockets and, after a lookup has failed, explains the
 * failure. diagnoseLookup takes the directory from currentRegistryDirectory, checks the directory
 * itself, then the socket file, then tries a connection, and stops at the first finding. When the
 * name has no socket in that directory, the search moves on to the other known directories.
 * Nothing is kept between calls: the environment and file system are read anew, so an answer
 * describes the moment of the call.
 */
#include "Registry.h"

#include <glob.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace volumetools {

namespace {

// The system-wide registry that the tools package's tmpfiles.d entry creates.
constexpr const char* kSystemRegistry = "/run/binder";

// Shared by privateDirectoryAdvice and diagnoseLookup, so both give the same wording.
constexpr const char* kPrivateAdvice =
        "a per-user registry must be a directory of your own that only you may write (mode "
        "0700): remove it or \"chmod 700\" it, or set BINDER_SOCKET_DIR to another directory";

// The mask drops the file type bits, so st_mode 0100644 gives "0644". At most four octal digits
// remain, which fit the buffer with their NUL.
std::string modeText(mode_t mode) {
    char text[8];
    snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// lstat does not follow links, so a symbolic link to a socket does not count as one. A path that
// cannot be examined gives false.
bool isSocket(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Registry directories of other users and the system one: where a service of the same name may
// have been published by a program that did not share this process's environment.
std::vector<std::string> otherRegistryDirectories(const std::string& current) {
    // Added without a check that it exists: the caller tests for a socket in each directory, which
    // passes over missing ones.
    std::vector<std::string> dirs = {kSystemRegistry};
    for (const char* pattern : {"/run/user/*/binder", "/tmp/binder-*"}) {
        // Zeroed first, because globfree below also runs when glob matched nothing.
        glob_t found = {};
        if (glob(pattern, GLOB_NOSORT, nullptr, &found) == 0) {
            for (size_t i = 0; i < found.gl_pathc; ++i) dirs.push_back(found.gl_pathv[i]);
        }
        globfree(&found);
    }
    std::vector<std::string> others;
    for (const std::string& dir : dirs) {
        if (dir != current) others.push_back(dir);
    }
    return others;
}

// The value -1 stands for "owner not known"; userName turns it into "an unknown user".
uid_t ownerOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// Connects to the socket at `path`; returns the descriptor or -errno. Never waits: a listener
// whose queue of connections is full (a stopped or saturated service) gives -EAGAIN at once.
int connectTo(const std::string& path) {
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // The path must leave room for its NUL. With the 108 bytes Linux gives sun_path, 107
    // characters pass and 108 are refused.
    if (path.size() >= sizeof addr.sun_path) return -ENAMETOOLONG;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // SOCK_NONBLOCK is what makes a full queue show up as EAGAIN instead of a wait.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -errno;
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        // Saved first, since close may change errno.
        int error = errno;
        close(fd);
        return -error;
    }
    return fd;
}

// For a connected Unix socket the kernel supplies these credentials, so they do not depend on
// anything the service says.
bool peerOf(int fd, struct ucred* peer) {
    socklen_t size = sizeof *peer;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, peer, &size) == 0;
}

// Why a directory is not private to this user: another owner, or writable by group or others.
std::string ownershipProblem(const std::string& path) {
    struct stat st;
    // A path that cannot be examined yields no finding here, the same as a private directory.
    if (lstat(path.c_str(), &st) != 0) return "";
    if (st.st_uid != getuid()) {
        return "belongs to " + userName(st.st_uid) + ", not to " + userName(getuid());
    }
    // Only the write bits of group and others count: 0755 passes, 0775 is reported as
    // group-writable, and 0777 as world-writable because the test for others comes first.
    if ((st.st_mode & 022) != 0) {
        return std::string("is ") + ((st.st_mode & 002) ? "world-writable" : "group-writable") +
               " (mode " + modeText(st.st_mode) + ")";
    }
    return "";
}

// Runs once the name was not found in `dir`. The first other directory with a live socket of that
// name decides the answer; with none, the service counts as not running.
LookupDiagnosis elsewhereOrNotRunning(const std::string& name, const std::string& what,
                                      const RegistryDirectory& dir) {
    for (const std::string& other : otherRegistryDirectories(dir.path)) {
        std::string path = other + "/" + name;
        if (!isSocket(path)) continue;
        // A stale socket left by a killed service elsewhere is no answer; one that refuses this
        // user is (its owner runs it).
        int fd = connectTo(path);
        // From here on only the sign of fd matters: zero or more means that the connection was
        // made.
        if (fd >= 0) close(fd);
        // EAGAIN counts as an answer too, since only a socket with a listener has a queue that can
        // be full.
        if (fd < 0 && fd != -EACCES && fd != -EPERM && fd != -EAGAIN) continue;
        return {LookupDiagnosis::kOtherUser,
                what + " is not published in " + dir.path + ", the registry directory in use (" +
                        dir.rule + "), but in " + other + ", which belongs to " +
                        userName(ownerOf(other)) +
                        "; a service and its clients must use one directory: run with "
                        "BINDER_SOCKET_DIR=" +
                        other + " (see \"Sharing one service between users\" in the README)"};
    }
    return {LookupDiagnosis::kNotRunning,
            what + " is not running: nothing is published under that name in " + dir.path + " (" +
                    dir.rule + ")"};
}

}  // namespace

RegistryDirectory currentRegistryDirectory() {
    // A variable that is set but empty is treated like an unset one and falls through to the next
    // rule.
    if (const char* dir = getenv("BINDER_SOCKET_DIR"); dir != nullptr && *dir != '\0') {
        // The false exempts this directory from the ownership test in directoryProblem, so it may
        // belong to another user or be shared.
        return {dir, "$BINDER_SOCKET_DIR", false};
    }
    if (const char* run = getenv("XDG_RUNTIME_DIR"); run != nullptr && *run != '\0') {
        return {std::string(run) + "/binder", "$XDG_RUNTIME_DIR/binder", true};
    }
    // For user 1000 the path is /tmp/binder-1000, while the rule text keeps the literal "<uid>".
    return {"/tmp/binder-" + std::to_string(getuid()), "/tmp/binder-<uid>", true};
}

std::string privateDirectoryAdvice() {
    return kPrivateAdvice;
}

std::string registryHelp() {
    RegistryDirectory dir = currentRegistryDirectory();
    return "service registry directory: $BINDER_SOCKET_DIR, else $XDG_RUNTIME_DIR/binder,\n"
           "else /tmp/binder-<uid>; in use now: " +
           dir.path + " (" + dir.rule + ")\n";
}

std::string directoryProblem(const RegistryDirectory& dir) {
    struct stat st;
    // lstat reports a link as a link; stat would show its target and the next test could not see
    // it.
    if (lstat(dir.path.c_str(), &st) != 0) return "";
    if (S_ISLNK(st.st_mode)) return "is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "is not a directory";
    // Reached only for a real directory, so the link and type tests apply to an explicitly named
    // directory as well.
    return dir.perUserDefault ? ownershipProblem(dir.path) : "";
}

// Finds the process by connecting and asking the kernel for the peer, then closes without sending
// anything. A full queue, a refused connection or unreadable credentials also give -1.
pid_t listenerOf(const std::string& path) {
    int fd = connectTo(path);
    if (fd < 0) return -1;
    struct ucred peer = {};
    pid_t pid = peerOf(fd, &peer) ? peer.pid : -1;
    close(fd);
    return pid;
}

std::string userName(uid_t uid) {
    if (uid == static_cast<uid_t>(-1)) return "an unknown user";
    // getpwuid_r places the strings of the entry in this buffer, not in static storage, so
    // concurrent calls do not disturb each other. If the lookup fails, the bare number is used.
    std::vector<char> buffer(4096);
    struct passwd entry;
    struct passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
    }
    return "uid " + std::to_string(uid);
}

LookupDiagnosis diagnoseLookup(const std::string& name, const std::string& what) {
    RegistryDirectory dir = currentRegistryDirectory();
    // Comes before any look at the socket, because a refused directory explains the failure
    // whatever the service does.
    if (std::string problem = directoryProblem(dir); !problem.empty()) {
        return {LookupDiagnosis::kDirectoryRefused,
                "the registry directory " + dir.path + " (" + dir.rule + ") " + problem +
                        ", so it is refused; " + kPrivateAdvice};
    }
    std::string path = dir.path + "/" + name;
    // Kept beyond the type test: the permission message below takes the socket's owner and mode
    // from it.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return elsewhereOrNotRunning(name, what, dir);
    if (!S_ISSOCK(st.st_mode)) {
        return {LookupDiagnosis::kNotAnswering, what + " cannot be reached: " + path +
                                                        " is not a socket; remove it and start the "
                                                        "service again"};
    }
    int fd = connectTo(path);
    // A socket file outlives the process that bound it, so a killed service leaves one that
    // refuses connections.
    if (fd == -ECONNREFUSED || fd == -ENOENT) {
        return {LookupDiagnosis::kNotAnswering,
                what + " does not answer: its socket " + path +
                        " is there but nothing accepts connections on it (the service was "
                        "stopped or killed); start the service again, which replaces the socket"};
    }
    if (fd == -EAGAIN) {
        return {LookupDiagnosis::kNotAnswering,
                what + " does not answer: its socket " + path +
                        " is there but takes no more connections (its queue of connections is "
                        "full: the service is stopped or too busy to accept them)"};
    }
    // Connecting to a Unix socket needs write permission on its file, hence the mode in the
    // message.
    if (fd == -EACCES || fd == -EPERM) {
        return {LookupDiagnosis::kOtherUser,
                what + " in " + dir.path + " runs as " + userName(st.st_uid) + ", whose socket " +
                        path + " (mode " + modeText(st.st_mode) +
                        ") you may not connect to; start it with BINDER_SOCKET_MODE=0666 to "
                        "share it"};
    }
    if (fd < 0) {
        // connectTo returned a negated errno, so the sign is turned back for strerror.
        return {LookupDiagnosis::kUnexplained,
                what + " cannot be reached at " + path + ": " + strerror(-fd)};
    }
    struct ucred peer = {};
    bool known = peerOf(fd, &peer);
    close(fd);
    uid_t owner = ownerOf(dir.path);
    // Example: a directory of user 1000 whose socket is served by a process of user 0 ends here.
    // Without credentials the comparison is skipped.
    if (known && peer.uid != owner) {
        return {LookupDiagnosis::kOtherUser, what + " at " + path + " is served by process " +
                                                     std::to_string(peer.pid) + ", which runs as " +
                                                     userName(peer.uid) +
                                                     ", not as the directory's "
                                                     "owner, " +
                                                     userName(owner) +
                                                     ", so it is not trusted; stop it and start "
                                                     "the service as the directory's owner"};
    }
    // A directory named by $BINDER_SOCKET_DIR is not held to the per-user rules, but a platform
    // that holds it to them refuses it while the service answers there.
    if (std::string problem = ownershipProblem(dir.path); !problem.empty()) {
        return {LookupDiagnosis::kDirectoryRefused,
                what + " answers at " + path + ", but the lookup failed: the registry directory " +
                        dir.path + " (" + dir.rule + ") " + problem +
                        ", which the platform may refuse; see \"Sharing one service between "
                        "users\" in the README"};
    }
    // Last resort: directory, socket, connection and owner gave no reason, so only the service's
    // own log can help.
    return {LookupDiagnosis::kUnexplained,
            what + " accepts connections at " + path +
                    " but did not answer the lookup; see the service's log"};
}

}  // namespace volumetools
