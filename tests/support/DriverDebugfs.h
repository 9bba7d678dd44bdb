#pragma once

// Readings of what the binder driver keeps for this process, from its debugfs view. Over the
// socket transport, or where debugfs is not mounted, there is nothing to read: a test checks
// haveDriverDebugfs() first.

#include <cstdint>
#include <string>

namespace volume::test {

// This process's page of the driver's debugfs.
std::string driverDebugfsPath();
// True when the driver's debugfs pages of processes can be read here.
bool haveDriverDebugfs();
// The references this process holds on `handle` as the driver counts them: "s <strong> w <weak>",
// "" when it holds none, "?" when the driver's line for it reads otherwise.
std::string driverReferenceCounts(uint64_t handle);

}  // namespace volume::test
