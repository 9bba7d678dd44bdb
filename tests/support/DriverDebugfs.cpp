/*
 * Scans the text of this process's binder debugfs page, reopened on each query, for one handle's
 * reference counts.
 */
#include "DriverDebugfs.h"

#include <unistd.h>

#include <fstream>

namespace volume::test {

std::string driverDebugfsPath() {
    return "/sys/kernel/debug/binder/proc/" + std::to_string(getpid());
}

bool haveDriverDebugfs() {
    return access("/sys/kernel/debug/binder/proc", R_OK) == 0;
}

std::string driverReferenceCounts(uint64_t handle) {
    std::ifstream state(driverDebugfsPath());
    // The trailing space keeps handle 1 from matching "desc 12 ".
    const std::string desc = "desc " + std::to_string(handle) + " ";
    for (std::string line; std::getline(state, line);) {
        const size_t at = line.find(desc);
        if (line.find("ref ") == std::string::npos || at == std::string::npos) continue;
        const size_t counts = line.find(" s ", at);
        const size_t end = line.find(" d ", counts);
        if (counts == std::string::npos || end == std::string::npos) return "?";
        // From "desc 1 node 5 s 1 w 1 d 0" this keeps "s 1 w 1".
        return line.substr(counts + 1, end - counts - 1);
    }
    // Also reached when the page cannot be opened, as getline then fails at once.
    return "";
}

}  // namespace volume::test
