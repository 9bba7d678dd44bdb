// volumed over the machine's real block devices: a loop device with an MBR partition table
// holding a vfat and an ext4 partition. Needs root (losetup); skipped otherwise.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TestProcess.h"

namespace fs = std::filesystem;
using volume::test::binPath;
using volume::test::ScopedServiceDir;
using volume::test::TestProcess;

namespace {

constexpr const char* kExt4Uuid = "5f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f";

// Runs a shell command; returns its standard output (trailing newline removed) and status.
std::string shell(const std::string& command, int* status = nullptr) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
    int result = pclose(pipe);
    if (status) *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

bool succeeds(const std::string& command) {
    int status = -1;
    shell(command + " >/dev/null 2>&1", &status);
    return status == 0;
}

std::unique_ptr<TestProcess> startMerged(const std::string& program,
                                         const std::vector<std::string>& args) {
    std::vector<std::string> shellArgs = {"-c", "exec \"$0\" \"$@\" 2>&1", binPath(program)};
    shellArgs.insert(shellArgs.end(), args.begin(), args.end());
    return std::make_unique<TestProcess>("/bin/sh", shellArgs);
}

// Everything the test puts on the machine, taken away again in reverse order.
class LoopDevice : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "attaching a loop device needs root (losetup); run the test as root";
        }
        for (const char* tool : {"losetup", "sfdisk", "mkfs.vfat", "mkfs.ext4", "partx"}) {
            if (!succeeds(std::string("command -v ") + tool)) {
                GTEST_SKIP() << tool << " is missing (scripts/install-deps.sh installs it)";
            }
        }
        if (!fs::exists("/dev/loop-control") || !succeeds("losetup -f")) {
            GTEST_SKIP() << "no free loop device on this machine (/dev/loop-control, losetup -f)";
        }
        char pattern[] = "/tmp/loop-test-XXXXXX";
        mScratch = mkdtemp(pattern);
        mImage = mScratch + "/disk.img";
    }
    void TearDown() override {
        if (!mMountPoint.empty()) succeeds("umount " + mMountPoint);
        if (mAttached) succeeds("losetup -d " + mLoop);
        mWatch.reset();
        mService.reset();
        if (!mScratch.empty()) fs::remove_all(mScratch);
    }

    // A 34 MiB disk image: MBR with a 16 MiB vfat (type c) and a 16 MiB ext4 (type 83)
    // partition, the file systems made as files and copied into place (no device needed).
    void makeImage() {
        std::string p1 = mScratch + "/p1.img", p2 = mScratch + "/p2.img";
        ASSERT_TRUE(succeeds("mkfs.vfat -C -n LOOPVFAT -i 1234ABCD " + p1 + " 16384"));
        ASSERT_TRUE(succeeds("mkfs.ext4 -q -F -L loopext4 -U " + std::string(kExt4Uuid) + " " + p2 +
                             " 16M"));
        ASSERT_TRUE(succeeds("truncate -s 34M " + mImage));
        ASSERT_TRUE(
                succeeds("printf 'label: dos\\nstart=2048, size=32768, type=c\\n"
                         "start=34816, size=32768, type=83\\n' | sfdisk -q " +
                         mImage));
        ASSERT_TRUE(succeeds("dd if=" + p1 + " of=" + mImage +
                             " bs=512 seek=2048 conv=notrunc status=none"));
        ASSERT_TRUE(succeeds("dd if=" + p2 + " of=" + mImage +
                             " bs=512 seek=34816 conv=notrunc status=none"));
    }

    // Attaches the image; where the kernel does not read MBR tables itself, partx adds the
    // partitions (both send the same uevents).
    void attach() {
        int status = -1;
        mLoop = shell("losetup -f --show -P " + mImage, &status);
        ASSERT_EQ(0, status) << mLoop;
        ASSERT_EQ(0u, mLoop.rfind("/dev/loop", 0)) << mLoop;
        mAttached = true;
        mName = mLoop.substr(5);
        if (!fs::exists("/sys/class/block/" + mName + "p1")) {
            ASSERT_TRUE(succeeds("partx -a " + mLoop)) << "partitions of " << mLoop;
        }
    }

    std::string watchLine(const std::string& action, const std::string& partition,
                          const std::string& fields, const std::string& mount = "unknown") {
        std::string device = mLoop + partition;
        std::string access = mount == "unknown" ? device : mount;
        return action + " " + mName + partition + " " + fields + " access=" + access +
               " device=" + device + " mount=" + mount + " mbr=" + mLoop;
    }

    // The next two watch lines that contain `prefix`. The kernel announces the partitions of one
    // disk one by one, so their events may come in either order.
    std::set<std::string> twoLines(const std::string& prefix) {
        std::set<std::string> found;
        found.insert(mWatch->waitForLine(prefix));
        found.insert(mWatch->waitForLine(prefix));
        return found;
    }

    ScopedServiceDir mServiceDir;
    std::string mScratch, mImage, mLoop, mName, mMountPoint;
    bool mAttached = false;
    std::unique_ptr<TestProcess> mService, mWatch;
};

}  // namespace

TEST_F(LoopDevice, WatchSeesPartitionsAttachAndDetach) {
    makeImage();
    mService = startMerged("volumed", {});
    ASSERT_NE("", mService->waitForLine("volumed: serving"));
    mWatch = startMerged("volumectl", {"watch"});
    ASSERT_NE("", mWatch->waitForLine("Ctrl-C stops"));

    attach();
    const std::string vfat = "format=vfat label=LOOPVFAT uuid=1234-ABCD";
    const std::string ext4 = "format=ext4 label=loopext4 uuid=" + std::string(kExt4Uuid);
    EXPECT_EQ((std::set<std::string>{watchLine("attach", "p1", vfat),
                                     watchLine("attach", "p2", ext4)}),
              twoLines("attach " + mName + "p"));

    // The partitioned disk itself is no volume; its partitions are.
    auto list = startMerged("volumectl", {"--json", "list"});
    std::string listed;
    for (const auto& line : list->drain()) listed += line + "\n";
    EXPECT_NE(std::string::npos, listed.find("{\"name\":\"" + mName +
                                             "p1\",\"uuid\":\"1234-ABCD\",\"label\":"
                                             "\"LOOPVFAT\",\"format\":\"vfat\",\"accessPath\":\"" +
                                             mLoop + "p1\",\"devicePath\":\"" + mLoop +
                                             "p1\",\"mountPath\":\"unknown\","
                                             "\"mbrPath\":\"" +
                                             mLoop + "\"}"))
            << listed;
    EXPECT_EQ(std::string::npos, listed.find("\"name\":\"" + mName + "\"")) << listed;

    // Mounting shows in the mount path, where this kernel can mount ext4.
    mMountPoint = mScratch + "/mnt";
    fs::create_directory(mMountPoint);
    if (succeeds("mount -t ext4 " + mLoop + "p2 " + mMountPoint)) {
        EXPECT_NE("", mWatch->waitForLine("event  code=1 (mounted)"));
        ASSERT_TRUE(succeeds("umount " + mMountPoint));
        EXPECT_NE("", mWatch->waitForLine("event  code=2 (unmounted)"));
    } else {
        std::fprintf(stderr, "note: mounting ext4 is not possible here; mount events untested\n");
    }
    mMountPoint.clear();

    ASSERT_TRUE(succeeds("losetup -d " + mLoop));
    mAttached = false;
    EXPECT_EQ((std::set<std::string>{watchLine("detach", "p1", vfat),
                                     watchLine("detach", "p2", ext4)}),
              twoLines("detach " + mName + "p"));
}
