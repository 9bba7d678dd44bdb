#pragma once

// What the tools know about the service registry directory: which one is in use, why a lookup
// in it failed, and why the platform would refuse it. The tools diagnose by looking at the
// directory themselves (owner, mode, the socket, a connection attempt) after a failed lookup, so
// the answer does not depend on which status the platform's lookup gave.
//
// All functions are safe to call from any thread; they read the environment and the file system.

#include <sys/types.h>

#include <string>

namespace volumetools {

// The registry directory this process uses now, by the platform's rules: $BINDER_SOCKET_DIR
// when set and not empty, else $XDG_RUNTIME_DIR/binder, else /tmp/binder-<uid>.
struct RegistryDirectory {
    std::string path;
    // Which rule gave it: "$BINDER_SOCKET_DIR", "$XDG_RUNTIME_DIR/binder" or "/tmp/binder-<uid>".
    std::string rule;
    // True for the two per-user defaults, which must be private to the user.
    bool perUserDefault = false;
};
RegistryDirectory currentRegistryDirectory();

// Lines for a program's --help: the fallbacks and the directory in use now.
std::string registryHelp();

// Why the platform refuses `dir` as a registry directory, as a predicate to follow "the registry
// directory D" ("is world-writable (mode 0777)"), or "" when it is acceptable or missing (a
// missing directory is created).
std::string directoryProblem(const RegistryDirectory& dir);
// What to do about a refused per-user directory.
std::string privateDirectoryAdvice();

// The process id of whoever listens on the Unix socket at `path`, or -1 when nothing accepts a
// connection there.
pid_t listenerOf(const std::string& path);

// "root (uid 0)", or "uid 1234" when the user has no name.
std::string userName(uid_t uid);

// Why looking up `name` failed, and what to do next.
struct LookupDiagnosis {
    enum Kind {
        kNotRunning,        // nothing is published under the name, here or elsewhere
        kNotAnswering,      // a socket is there but nothing accepts connections on it
        kDirectoryRefused,  // the registry directory is not private or not the user's
        kOtherUser,         // the service runs as another user, or in another directory
        kUnexplained,       // the socket answers, yet the lookup failed
    };
    Kind kind = kUnexplained;
    // One sentence without a program prefix, naming the directory searched and, except for
    // kNotRunning (where the caller knows which program to start), the next step.
    std::string message;
};
// Looks at the registry after a failed lookup of the service `name`, described to the user as
// `what` (for example "the volume service \"volume.manager\"").
LookupDiagnosis diagnoseLookup(const std::string& name, const std::string& what);

}  // namespace volumetools
