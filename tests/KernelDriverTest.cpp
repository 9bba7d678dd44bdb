// The kernel driver backend against the driver itself: what the driver keeps for this process (its
// debugfs view), and a peer that speaks the driver directly (raw_driver_peer) and answers as no
// service of ours would. Runs only over the driver (BINDER_DEVICE names a device served by
// servicemanager); the driver's debugfs parts are skipped where it is not mounted.

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#pragma push_macro("B_PACK_CHARS")
#undef B_PACK_CHARS
#include <linux/android/binder.h>
#undef B_PACK_CHARS
#pragma pop_macro("B_PACK_CHARS")

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <binder/BpBinder.h>
#include <binder/IBinder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <gtest/gtest.h>
#include <utils/String16.h>

#include "DriverDebugfs.h"
#include "RunBounded.h"
#include "TestProcess.h"
#include "helpers/raw_driver_codes.h"

using namespace android;
using namespace raw_driver_test;
using volume::test::driverDebugfsPath;
using volume::test::driverReferenceCounts;
using volume::test::haveDriverDebugfs;
using volume::test::overKernelDriver;
using volume::test::runBounded;
using volume::test::TestProcess;

namespace {

// The driver's records of this process's threads: one "  thread <tid>: ..." line each.
size_t driverThreadRecords() {
    std::ifstream state(driverDebugfsPath());
    size_t threads = 0;
    for (std::string line; std::getline(state, line);) {
        if (line.rfind("  thread ", 0) == 0) ++threads;
    }
    return threads;
}

// The descriptors of this process whose target's name starts with `prefix`, and the first of
// them (or -1).
size_t openDescriptorsTo(const std::string& prefix, int* first = nullptr) {
    if (first != nullptr) *first = -1;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc/self/fd"), closedir);
    size_t count = 0;
    if (dir == nullptr) return count;
    while (dirent* entry = readdir(dir.get())) {
        char target[PATH_MAX];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length <= 0) continue;
        target[length] = '\0';
        if (std::string(target).rfind(prefix, 0) != 0) continue;
        if (first != nullptr && *first < 0) *first = atoi(entry->d_name);
        ++count;
    }
    return count;
}

class KernelDriverTest : public testing::Test {
protected:
    void SetUp() override {
        if (!overKernelDriver()) GTEST_SKIP() << "runs over the binder driver only";
    }

    // A raw peer publishing `name` in `mode`, and its object.
    sp<IBinder> startPeer(const std::string& name, const std::string& mode) {
        mPeer = std::make_unique<TestProcess>("raw_driver_peer",
                                              std::vector<std::string>{name, mode});
        if (mPeer->waitForLine("ready").empty()) {
            ADD_FAILURE() << "raw_driver_peer did not start";
            return nullptr;
        }
        return defaultServiceManager()->checkService(String16(name.c_str()));
    }

    std::unique_ptr<TestProcess> mPeer;
};

// The registry client is released as soon as the expression ends; the binder it gave must be a
// proxy that lives on its own.
TEST_F(KernelDriverTest, TheRegistryAsABinderIsALiveProxyOfTheContextManager) {
    sp<IBinder> manager = IInterface::asBinder(defaultServiceManager());
    ASSERT_NE(manager, nullptr);
    if (haveDriverDebugfs()) {
        EXPECT_EQ(driverReferenceCounts(0), "s 1 w 1");
    }
    ASSERT_NE(manager->remoteBinder(), nullptr);
    EXPECT_EQ(manager->remoteBinder()->remoteId(), 0u);
    EXPECT_TRUE(manager->isBinderAlive());
    EXPECT_EQ(manager->pingBinder(), NO_ERROR);
}

// Replies the backend reads only in part, or not at all: the status is what the peer meant (or a
// failed transaction), and the descriptors the driver installed here for the reply are closed,
// each once: those of descriptor objects by the backend, those of an fd array by the driver when
// the reply's buffer is given back (with the next command), so that a descriptor opened in
// between, which may take one of their numbers, stays open.
TEST_F(KernelDriverTest, RepliesReadOnlyInPartGiveTheirStatusAndCloseEachDescriptorOnce) {
    sp<IBinder> peer = startPeer("raw.replies", "serve");
    ASSERT_NE(peer, nullptr);
    const std::string descriptor = std::string("/memfd:") + kDescriptorName;
    struct Case {
        const char* name;
        uint32_t code;
        status_t status;
    };
    const Case cases[] = {
            {"a status reply carrying a descriptor", kStatusWithDescriptor, kRefusal},
            {"a status reply too short for a status", kShortStatus, FAILED_TRANSACTION},
            {"a reply with an fd array, not accepted", kDescriptorArray, FAILED_TRANSACTION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < 8; ++i) {
            Parcel data, reply;
            EXPECT_EQ(peer->transact(c.code, data, &reply), c.status);
            EXPECT_EQ(reply.dataSize(), 0u);
            // The driver took the reply, so it installed its descriptors here.
            const std::string line = mPeer->waitForLine("reply " + std::to_string(c.code) + " ");
            EXPECT_NE(line.find("delivered"), std::string::npos) << line;
            const int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
            ASSERT_GE(other, 0);
            ASSERT_EQ(peer->pingBinder(), NO_ERROR);
            EXPECT_NE(fcntl(other, F_GETFD), -1)
                    << "a descriptor opened after the reply was closed";
            close(other);
        }
        EXPECT_EQ(openDescriptorsTo(descriptor), 0u);
    }
}

// A thread that talked to the driver and ended leaves no record of itself there.
TEST_F(KernelDriverTest, ThreadsThatCalledAndEndedLeaveNoRecordInTheDriver) {
    if (!haveDriverDebugfs()) GTEST_SKIP() << "no binder debugfs";
    sp<IBinder> peer = startPeer("raw.threads", "serve");
    ASSERT_NE(peer, nullptr);
    ASSERT_EQ(peer->pingBinder(), NO_ERROR);
    const size_t before = driverThreadRecords();
    ASSERT_GE(before, 1u);  // this thread's
    for (int i = 0; i < 16; ++i) {
        status_t status = UNKNOWN_ERROR;
        std::thread([&] { status = peer->pingBinder(); }).join();
        ASSERT_EQ(status, NO_ERROR);
    }
    EXPECT_EQ(driverThreadRecords(), before);
}

// Over the driver's one-way spam detection (which a process turns on for itself), the driver
// answers a one-way call that fills much of the target's one-way space with BR_ONEWAY_SPAM_SUSPECT
// in place of BR_TRANSACTION_COMPLETE: the call completes all the same, and the calls after it
// go on until the target's space is full and the driver refuses them.
TEST_F(KernelDriverTest, OneWayCallsPastTheSpamWarningCompleteUntilTheTargetIsFull) {
    sp<IBinder> idle = startPeer("raw.idle", "idle");
    ASSERT_NE(idle, nullptr);
    // This process's descriptor of the device, which the backend opened.
    char device[PATH_MAX];
    ASSERT_NE(realpath(getenv("BINDER_DEVICE"), device), nullptr);
    int fd = -1;
    ASSERT_EQ(openDescriptorsTo(device, &fd), 1u);
    uint32_t enable = 1;
    if (ioctl(fd, BINDER_ENABLE_ONEWAY_SPAM_DETECTION, &enable) != 0) {
        GTEST_SKIP() << "the driver has no one-way spam detection";
    }
    int calls = 0;
    status_t last = NO_ERROR;
    // A call that is never answered hangs this thread in the driver: the bound ends the program.
    runBounded(
            [&] {
                // 1 KiB each: the peer's one-way space (64 KiB) is full after some sixty.
                while (last == NO_ERROR && calls < 1000) {
                    Parcel data;
                    memset(data.writeInplace(1024), 0, 1024);
                    last = idle->transact(IBinder::FIRST_CALL_TRANSACTION, data, nullptr,
                                          IBinder::FLAG_ONEWAY);
                    ++calls;
                }
            },
            std::chrono::seconds(VOLUME_TEST_TIMEOUT_SECONDS / 2));
    enable = 0;
    EXPECT_EQ(ioctl(fd, BINDER_ENABLE_ONEWAY_SPAM_DETECTION, &enable), 0);
    EXPECT_EQ(last, FAILED_TRANSACTION) << "after " << calls << " calls";
    // The backend is still in step with the driver.
    EXPECT_EQ(IInterface::asBinder(defaultServiceManager())->pingBinder(), NO_ERROR);
}

}  // namespace
