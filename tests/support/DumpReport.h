#pragma once

#include <gtest/gtest.h>
#include <unistd.h>
#include <utils/Errors.h>
#include <utils/String16.h>
#include <utils/Vector.h>
#include <volume/IVolumeManager.h>

#include <string>
#include <vector>

namespace volume::test {

// `args` as a dump request carries them.
inline android::Vector<android::String16> argsOf(const std::vector<std::string>& args) {
    android::Vector<android::String16> list;
    for (const auto& a : args) list.push_back(android::String16(a.c_str()));
    return list;
}

// Everything `fd` yields until its end (or an error).
inline std::string readAll(int fd) {
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    return out;
}

// The report that a direct dump call with `args` makes `stub` write.
inline std::string dumpOf(const android::sp<BnVolumeManager>& stub,
                          const std::vector<std::string>& args) {
    int fds[2];
    EXPECT_EQ(0, pipe(fds));
    EXPECT_EQ(android::NO_ERROR, stub->dump(fds[1], argsOf(args)));
    close(fds[1]);
    std::string out = readAll(fds[0]);
    close(fds[0]);
    return out;
}

}  // namespace volume::test
