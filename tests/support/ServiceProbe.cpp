/*
 * Observes a service process in two ways: by counting entries under /proc, and by parsing the text
 * of its dump transaction. registrySize chains the second path: remoteDump collects the text
 * through a pipe, and registeredPids extracts the numbers.
 */
#include "ServiceProbe.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <utils/String16.h>
#include <utils/Vector.h>

#include <thread>

namespace volume::test {

namespace {

int countEntries(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    int count = 0;
    while (struct dirent* entry = readdir(d)) {
        // Skips "." and "..", which are not descriptors or threads.
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(d);
    return count;
}

}  // namespace

int openDescriptors(pid_t pid) {
    return countEntries("/proc/" + std::to_string(pid) + "/fd");
}

int threadCount(pid_t pid) {
    return countEntries("/proc/" + std::to_string(pid) + "/task");
}

std::string remoteDump(const android::sp<android::IBinder>& service,
                       const std::vector<std::string>& args) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return "";
    std::string text;
    // Drains the pipe during the transaction; a dump larger than the pipe's capacity would
    // otherwise block its writer.
    std::thread reader([&text, fd = ends[0]] {
        char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, n);
    });
    android::Vector<android::String16> list;
    for (const auto& a : args) list.push_back(android::String16(a.c_str()));
    const android::status_t status = service->dump(ends[1], list);
    close(ends[1]);  // the service's copy went with the request: the reader now sees the end
    reader.join();
    close(ends[0]);
    return status == android::NO_ERROR ? text : "";
}

std::vector<int> registeredPids(const std::string& dump, int* size) {
    std::vector<int> pids;
    int count = -1;
    const char* line = strstr(dump.c_str(), "notifier size[");
    if (line != nullptr && sscanf(line, "notifier size[%d]", &count) == 1) {
        // The search starts at the size line, so an earlier "pid[" is ignored. "notifier size[2]
        // pid[12] pid[34]" gives {12, 34} and size 2.
        for (const char* at = strstr(line, "pid["); at != nullptr; at = strstr(at + 1, "pid[")) {
            int pid = 0;
            if (sscanf(at, "pid[%d]", &pid) == 1) pids.push_back(pid);
        }
    }
    if (size != nullptr) *size = count;
    return pids;
}

int registrySize(const android::sp<android::IBinder>& service) {
    int size = -1;
    // A failed dump yields empty text, which has no size line, so size stays -1.
    registeredPids(remoteDump(service, {"notifier"}), &size);
    return size;
}

}  // namespace volume::test
