/*
 * Checks service names and turns a failed publish into one readable sentence, looking at the
 * registry directory as it is at the time of the call and not only at the status.
 */
#include "Publish.h"

#include <cstring>

#include "Registry.h"

namespace volumed {

namespace {

constexpr size_t kMaxNameLength = 96;

}  // namespace

std::string serviceNameProblem(const std::string& name) {
    if (name.empty()) return "the service name may not be empty";
    if (name.find('/') != std::string::npos) return "the service name may not contain '/'";
    // This also rules out "." and "..", which name directories.
    if (name[0] == '.') return "the service name may not start with '.'";
    // Counts bytes, not characters: 96 pass, 97 do not.
    if (name.size() > kMaxNameLength) {
        return "the service name may not be longer than " + std::to_string(kMaxNameLength) +
               " bytes";
    }
    return "";
}

std::string explainPublishFailure(const std::string& name, android::status_t status) {
    volumetools::RegistryDirectory dir = volumetools::currentRegistryDirectory();
    std::string where = dir.path + " (" + dir.rule + ")";
    std::string quoted = "\"" + name + "\"";
    // The order of the checks decides which cause is reported. A refused directory comes first,
    // whatever the status says, because no other advice helps until that is settled.
    if (std::string problem = volumetools::directoryProblem(dir); !problem.empty()) {
        return "cannot publish " + quoted + ": the registry directory " + where + " " + problem +
               ", so it is refused; " + volumetools::privateDirectoryAdvice();
    }
    if (status == android::ALREADY_EXISTS) {
        // The holder may have gone since addService failed, or be impossible to determine; the
        // text then names no process.
        pid_t holder = volumetools::listenerOf(dir.path + "/" + name);
        std::string by = holder > 0 ? "by process " + std::to_string(holder) : "by another process";
        return "cannot publish " + quoted + ": it is already published " + by + " in " + where +
               "; stop that service first, or publish under another name with --service NAME";
    }
    if (std::string problem = serviceNameProblem(name); !problem.empty()) {
        return "cannot publish " + quoted + ": " + problem;
    }
    // PERMISSION_DENIED is -EPERM, so -EACCES needs its own test.
    if (status == android::PERMISSION_DENIED || status == -EACCES) {
        return "cannot publish " + quoted + " in " + where +
               ": permission denied; the directory must be writable by this user (set "
               "BINDER_SOCKET_DIR to a directory of your own)";
    }
    return "cannot publish " + quoted + " in " + where + ": " +
           (status < 0 ? strerror(-status) : "status " + std::to_string(status));
}

}  // namespace volumed
