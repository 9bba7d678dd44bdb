// The kernel driver backend against the driver itself: what the driver keeps for this process (its
// debugfs view), and a peer that speaks the driver directly (raw_driver_peer) and answers as no
// service of ours would. Runs only over the driver (BINDER_DEVICE names a device served by
// servicemanager); the driver's debugfs parts are skipped where it is not mounted.

#include <unistd.h>

#include <fstream>
#include <string>

#include <binder/BpBinder.h>
#include <binder/IBinder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <gtest/gtest.h>

#include "TestProcess.h"

using namespace android;
using volume::test::overKernelDriver;

namespace {

// This process's page of the driver's debugfs.
std::string debugfsPath() {
    return "/sys/kernel/debug/binder/proc/" + std::to_string(getpid());
}

bool haveDebugfs() {
    return access("/sys/kernel/debug/binder/proc", R_OK) == 0;
}

// The references this process holds on `handle` as the driver counts them: "s <strong> w <weak>",
// or "" when it holds none.
std::string driverReferenceCounts(uint64_t handle) {
    std::ifstream state(debugfsPath());
    const std::string desc = "desc " + std::to_string(handle) + " ";
    for (std::string line; std::getline(state, line);) {
        const size_t at = line.find(desc);
        if (line.find("ref ") == std::string::npos || at == std::string::npos) continue;
        const size_t counts = line.find(" s ", at);
        const size_t end = line.find(" d ", counts);
        if (counts == std::string::npos || end == std::string::npos) return "?";
        return line.substr(counts + 1, end - counts - 1);
    }
    return "";
}

class KernelDriverTest : public testing::Test {
protected:
    void SetUp() override {
        if (!overKernelDriver()) GTEST_SKIP() << "runs over the binder driver only";
    }
};

// The registry client is released as soon as the expression ends; the binder it gave must be a
// proxy that lives on its own.
TEST_F(KernelDriverTest, TheRegistryAsABinderIsALiveProxyOfTheContextManager) {
    sp<IBinder> manager = IInterface::asBinder(defaultServiceManager());
    ASSERT_NE(manager, nullptr);
    if (haveDebugfs()) {
        EXPECT_EQ(driverReferenceCounts(0), "s 1 w 1");
    }
    ASSERT_NE(manager->remoteBinder(), nullptr);
    EXPECT_EQ(manager->remoteBinder()->remoteId(), 0u);
    EXPECT_TRUE(manager->isBinderAlive());
    EXPECT_EQ(manager->pingBinder(), NO_ERROR);
}

}  // namespace
