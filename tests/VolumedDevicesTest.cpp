// volumed's building blocks without processes: uevent, mount table, sysfs and simulation-file
// parsing, the snapshot diff, probing of image files through a fake sysfs tree, and the service
// object's event delivery and locking with a scripted source.

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DeviceSource.h"
#include "MountTable.h"
#include "SimulateFile.h"
#include "SysfsScanner.h"
#include "TestProcess.h"
#include "Uevent.h"
#include "VolumeInfo.h"
#include "VolumeService.h"

namespace fs = std::filesystem;
using android::sp;
using volumed::Snapshot;
using volumed::VolumeChange;
using volumed::VolumeInfo;

namespace {

// Tests the daemon's parts from plain functions up to the running service. The parsers and the
// diff get literal input, the scanner and DeviceSource read a temporary directory tree, and
// VolumeService runs on a ScriptedSource. There a list passed to set() wakes the service's watcher
// through an eventfd; the watcher scans, works out the changes and calls RecordingNotifier, while
// the test thread waits for a number of events before it compares them. Volumes that the first
// scan should find must be set before startup(). Each test has its own tree or service, so the
// tests can run in any order.
std::string datagram(const std::vector<std::string>& fields) {
    std::string out;
    // The NUL is built as a string of length one because appending the literal "\0" would add
    // nothing: it reads as an empty C string.
    for (const auto& field : fields) out += field + std::string(1, '\0');
    return out;
}

// Uuid, label and device path are derived from the name, so a test can tell whether the texts of
// one volume belong together. Two volumes made with the same name differ at most in their mount
// path, which the diff reports as an event and not as a new medium.
VolumeInfo volumeNamed(const std::string& name, const std::string& mount = "unknown") {
    return {name, "uuid-" + name, "label-" + name, "vfat", "/dev/" + name, mount, "/dev/sdz"};
}

// A scratch directory removed with everything in it.
class ScratchDir {
public:
    ScratchDir() {
        // mkdtemp() writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/volumed-test-XXXXXX";
        mPath = mkdtemp(pattern);
    }
    // remove_all() deletes symlinks without following them, so the links of the fake sysfs tree do
    // no harm here.
    ~ScratchDir() { fs::remove_all(mPath); }
    const fs::path& path() const { return mPath; }
    void write(const fs::path& relative, const std::string& text) const {
        // An ofstream creates the file but not its directories, so these have to exist first.
        fs::create_directories((mPath / relative).parent_path());
        std::ofstream(mPath / relative) << text;
    }

private:
    fs::path mPath;
};

}  // namespace

// ---- uevents ---------------------------------------------------------------------------------

TEST(VolumedUevent, KernelPartitionEventYieldsItsFields) {
    std::string message = datagram({"add@/devices/virtual/block/loop0/loop0p1", "ACTION=add",
                                    "DEVPATH=/devices/virtual/block/loop0/loop0p1",
                                    "SUBSYSTEM=block", "MAJOR=259", "MINOR=0", "DEVNAME=loop0p1",
                                    "DEVTYPE=partition", "PARTN=1", "SEQNUM=909"});
    auto event = volumed::parseUevent(message.data(), message.size());
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ("add", event->action);
    EXPECT_EQ("/devices/virtual/block/loop0/loop0p1", event->devpath);
    EXPECT_EQ("block", event->subsystem);
    EXPECT_EQ("loop0p1", event->devname);
    EXPECT_EQ("partition", event->devtype);
    // PARTN has no member of its own in the event and is reached through the property map.
    EXPECT_EQ("1", event->properties.at("PARTN"));
}

TEST(VolumedUevent, MalformedOrForeignMessagesAreRejected) {
    // The four messages with a bad header carry SUBSYSTEM=block, so a missing subsystem cannot be
    // why they are turned down.
    const std::vector<std::string> rejected = {
            "",
            datagram({"libudev", "ACTION=add", "SUBSYSTEM=block"}),  // udev's own format
            datagram({"add /devices/x", "SUBSYSTEM=block"}),         // no '@'
            datagram({"@/devices/x", "SUBSYSTEM=block"}),            // no action
            datagram({"add@", "SUBSYSTEM=block"}),                   // no device path
            datagram({"add@/devices/x", "ACTION=remove"}),           // contradicting action
            datagram({"add@/devices/x", "DEVPATH=/devices/y"}),      // contradicting path
    };
    for (const std::string& message : rejected) {
        EXPECT_FALSE(volumed::parseUevent(message.data(), message.size()).has_value())
                << "accepted: " << message;
    }
}

TEST(VolumedUevent, UnterminatedLastFieldIsReadWithinTheBuffer) {
    std::string message = "change@/devices/virtual/block/loop3" + std::string(1, '\0') +
                          "SUBSYSTEM=block" + std::string(1, '\0') + "DEVNAME=loop3XXXX";
    // The size stops before "XXXX": nothing past it may be read.
    auto event = volumed::parseUevent(message.data(), message.size() - 4);
    ASSERT_TRUE(event.has_value());
    // The end of the buffer closes the field just as a NUL would. A parser that searched for the
    // NUL would return "loop3XXXX".
    EXPECT_EQ("loop3", event->devname);
    EXPECT_EQ("block", event->subsystem);
}

// ---- mount table -----------------------------------------------------------------------------

TEST(VolumedMountTable, RootMountsWinOverBindsAndEscapesAreDecoded) {
    // In a mountinfo line the third field is the device number, which becomes the key of the
    // table, the fourth is the directory inside the file system that is mounted, and the fifth is
    // the mount point.
    std::string text =
            "22 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
            "30 22 8:17 /photos /srv/bind rw - vfat /dev/sdb1 rw\n"  // bind of a subdir
            "31 22 8:17 / /media/My\\040Stick rw shared:5 - vfat /dev/sdb1 rw\n"
            "32 22 8:17 / /media/second rw - vfat /dev/sdb1 rw\n"  // later root mount
            "33 22 8:33 /sub /only/bind rw - ext4 /dev/sdc1 rw\n"
            "garbage line\n"
            "40 22 notanumber / /x rw - tmpfs tmpfs rw\n";
    volumed::MountTable table = volumed::parseMountInfo(text);
    EXPECT_EQ("/", table.at("254:0"));
    // 8:17 occurs three times. The bind of /photos comes first but gives way to the root mount at
    // "/media/My Stick"; the later root mount at /media/second does not replace that one.
    EXPECT_EQ("/media/My Stick", table.at("8:17"));
    // A device without a root mount still gets an entry, taken from its bind.
    EXPECT_EQ("/only/bind", table.at("8:33"));
    // The entries are 254:0, 8:17 and 8:33; the garbage line and the line with a malformed device
    // number add none.
    EXPECT_EQ(3u, table.size());
}

TEST(VolumedMountTable, OnlyCompleteOctalEscapesAreDecoded) {
    // Octal 011 is 9, the tab, and octal 134 is 92, the backslash itself.
    EXPECT_EQ("a\tb\\c", volumed::unescapeMountField("a\\011b\\134c"));
    // Two digits are too few and 9 is not an octal digit, so in both of these cases the backslash
    // and what follows stay as they were.
    EXPECT_EQ("end\\04", volumed::unescapeMountField("end\\04"));
    EXPECT_EQ("\\9xy", volumed::unescapeMountField("\\9xy"));
}

// ---- simulation file -------------------------------------------------------------------------

TEST(VolumedSimulateFile, FieldsDefaultsAndQuotes) {
    volumed::SimulateFile file = volumed::parseSimulateFile(
            "# comment\n"
            "\n"
            "sdb1 uuid=1234-ABCD label=\"MY \\\"MUSIC\\\"\" format=vfat mount=/media/usb0 "
            "mbr=/dev/sdb\n"
            "  sdc\n");
    ASSERT_TRUE(file.errors.empty()) << file.errors[0];
    ASSERT_EQ(2u, file.volumes.size());
    // The line gives no device path: /dev/sdb1 is made from the name. The escaped quotes inside
    // the label belong to the value and do not end it.
    EXPECT_EQ((VolumeInfo{"sdb1", "1234-ABCD", "MY \"MUSIC\"", "vfat", "/dev/sdb1", "/media/usb0",
                          "/dev/sdb"}),
              file.volumes[0]);
    // A mounted volume is accessed through its mount path; sdc below has none and falls back to
    // its device path.
    EXPECT_EQ("/media/usb0", file.volumes[0].accessPath());
    EXPECT_EQ(
            (VolumeInfo{"sdc", "unknown", "unknown", "unknown", "/dev/sdc", "unknown", "/dev/sdc"}),
            file.volumes[1]);
    EXPECT_EQ("/dev/sdc", file.volumes[1].accessPath());
}

// A bad line costs only itself: good2 is still read after five of them.
TEST(VolumedSimulateFile, BadLinesAreSkippedAndNamed) {
    volumed::SimulateFile file = volumed::parseSimulateFile(
            "good1\n"
            "bad1 colour=red\n"
            "bad2 label=\"open\n"
            "good1 label=again\n"
            "label=x\n"
            "bad3 justaword\n"
            "good2\n");
    ASSERT_EQ(2u, file.volumes.size());
    EXPECT_EQ("good1", file.volumes[0].name);
    // The second good1 line is dropped whole, so its label "again" does not leak into the volume
    // already read.
    EXPECT_EQ("unknown", file.volumes[0].label);
    EXPECT_EQ("good2", file.volumes[1].name);
    // This has to be an ASSERT: the loop below runs over the errors and would read past the five
    // prefixes if there were more.
    ASSERT_EQ(5u, file.errors.size());
    const char* expectedPrefixes[] = {"line 2: unknown field", "line 3: unterminated quote",
                                      "line 4: the name \"good1\"", "line 5:", "line 6:"};
    for (size_t i = 0; i < file.errors.size(); ++i) {
        // rfind() with position 0 can match at the very start only, which makes it a test for a
        // prefix.
        EXPECT_EQ(0u, file.errors[i].rfind(expectedPrefixes[i], 0)) << file.errors[i];
    }
}

// ---- snapshot diff ---------------------------------------------------------------------------

TEST(VolumedDiff, ChangesBetweenSnapshots) {
    VolumeInfo a = volumeNamed("a"), b = volumeNamed("b"), c = volumeNamed("c");
    // Same name but another label: the diff must take this for a different medium in the same
    // device.
    VolumeInfo aRelabelled = a;
    aRelabelled.label = "other";
    VolumeInfo bMounted = volumeNamed("b", "/media/b");
    // In an event, code 1 is a mount and code 2 an unmount, and the value is the volume's index in
    // the later snapshot.
    struct Case {
        const char* what;
        Snapshot before, after;
        std::vector<std::string> expected;  // "attach a", "detach a", "event 1 2"
    } cases[] = {
            {"nothing changed", {a, b}, {a, b}, {}},
            {"first scan attaches all", {}, {a, b}, {"attach a", "attach b"}},
            {"gone volumes detach", {a, b, c}, {b}, {"detach a", "detach c"}},
            {"new medium detaches then attaches",
             {a, b},
             {aRelabelled, b},
             {"detach a", "attach a"}},
            {"mount and unmount are events with the new index",
             {a, b},
             {c, bMounted},
             {"detach a", "attach c", "event 1 1"}},
            {"unmount", {bMounted}, {b}, {"event 2 0"}},
            {"detaches come before attaches", {a}, {b}, {"detach a", "attach b"}},
    };
    for (const Case& test : cases) {
        std::vector<std::string> actual;
        for (const VolumeChange& change : volumed::diffSnapshots(test.before, test.after)) {
            switch (change.kind) {
                case VolumeChange::kAttach:
                    actual.push_back("attach " + change.volume.name);
                    break;
                case VolumeChange::kDetach:
                    actual.push_back("detach " + change.volume.name);
                    break;
                case VolumeChange::kEvent:
                    actual.push_back("event " + std::to_string(change.code) + " " +
                                     std::to_string(change.value));
                    break;
            }
        }
        // Comparing whole vectors checks the order too, which matters for a replaced medium:
        // "attach a" before "detach a" would leave a client without the new volume.
        EXPECT_EQ(test.expected, actual) << test.what;
    }
}

// ---- sysfs and probing -----------------------------------------------------------------------

// A fake sysfs tree: a disk "sdz" with partition "sdz1", a disk "cciss!c0d0" whose node lives in
// a subdirectory, an empty loop device, and an unreadable entry.
class VolumedSysfs : public testing::Test {
protected:
    void SetUp() override {
        addDevice("devices/pci0/block/sdz", "8:0", "2048", "sdz");
        addDevice("devices/pci0/block/sdz/sdz1", "8:1", "1024", "sdz1");
        mRoot.write("sys/devices/pci0/block/sdz/sdz1/partition", "1\n");
        // A sysfs directory name cannot contain a slash, so the kernel writes '!' in its place;
        // the real node path is the one in DEVNAME.
        addDevice("devices/pci0/block/cciss!c0d0", "104:0", "4096", "cciss/c0d0");
        addDevice("devices/virtual/block/loop7", "7:7", "0", "loop7");
        fs::create_directories(mRoot.path() / "sys/devices/broken");
        fs::create_symlink("../../devices/broken", mRoot.path() / "sys/class/block/broken");
    }
    void addDevice(const std::string& dir, const std::string& number, const std::string& size,
                   const std::string& devname) {
        mRoot.write("sys/" + dir + "/dev", number + "\n");
        mRoot.write("sys/" + dir + "/size", size + "\n");
        // MAJOR is 0 for every device here, unlike the number in the dev file. A scanner that took
        // the device number from uevent would fail the check for "8:1".
        mRoot.write("sys/" + dir + "/uevent", "MAJOR=0\nDEVNAME=" + devname + "\n");
        fs::create_directories(mRoot.path() / "sys/class/block");
        // The target is resolved from sys/class/block, so "../../" leads back to sys. The link is
        // named after the last part of dir, which puts sdz1 beside sdz although its directory lies
        // inside the disk's.
        fs::create_symlink("../../" + dir,
                           mRoot.path() / "sys/class/block" / fs::path(dir).filename());
    }
    std::string sys() const { return (mRoot.path() / "sys").string(); }
    std::string dev() const { return (mRoot.path() / "dev").string(); }

    // gtest creates a new fixture object for each test, so changes one test makes to the tree do
    // not reach the next.
    ScratchDir mRoot;
};

TEST_F(VolumedSysfs, ScannerNamesDisksPartitionsAndNodes) {
    std::vector<volumed::BlockDevice> devices = volumed::scanBlockDevices(sys(), dev());
    ASSERT_EQ(4u, devices.size());  // "broken" has no dev file
    EXPECT_EQ("cciss!c0d0", devices[0].name);
    // The name keeps its '!' while the path has the slash from DEVNAME.
    EXPECT_EQ(dev() + "/cciss/c0d0", devices[0].devicePath);
    EXPECT_EQ("loop7", devices[1].name);
    // The scanner lists the empty device with size 0; leaving it out is up to DeviceSource, as the
    // probing test shows.
    EXPECT_EQ(0u, devices[1].sizeSectors);
    const volumed::BlockDevice& part = devices[3];
    EXPECT_EQ("sdz1", part.name);
    EXPECT_TRUE(part.isPartition);
    EXPECT_EQ("8:1", part.deviceNumber);
    EXPECT_EQ(1024u, part.sizeSectors);
    EXPECT_EQ("sdz", part.diskName);
    EXPECT_EQ(dev() + "/sdz", part.diskPath);
    EXPECT_FALSE(devices[2].isPartition);
    // A whole disk counts as its own disk, so code that wants the MBR path needs no special case
    // for it.
    EXPECT_EQ(devices[2].devicePath, devices[2].diskPath);
}

// While the kernel removes a partition its "partition" attribute can be gone before the rest: the
// scan must still see a partition of its disk, not a disk of its own (a wrong MBR path).
TEST_F(VolumedSysfs, PartitionBeingRemovedStillNamesItsDisk) {
    fs::remove(mRoot.path() / "sys/devices/pci0/block/sdz/sdz1/partition");
    std::vector<volumed::BlockDevice> devices = volumed::scanBlockDevices(sys(), dev());
    ASSERT_EQ(4u, devices.size());
    EXPECT_EQ("sdz1", devices[3].name);
    EXPECT_TRUE(devices[3].isPartition);
    EXPECT_EQ(dev() + "/sdz", devices[3].diskPath);
}

TEST_F(VolumedSysfs, ScannerListsNamesInNaturalOrder) {
    addDevice("devices/virtual/block/loop10", "7:10", "8", "loop10");
    addDevice("devices/virtual/block/loop2", "7:2", "8", "loop2");
    std::vector<std::string> names;
    for (const auto& device : volumed::scanBlockDevices(sys(), dev())) names.push_back(device.name);
    // Plain string order would put loop10 before loop2; here runs of digits compare as numbers, 2,
    // 7, 10.
    EXPECT_EQ((std::vector<std::string>{"cciss!c0d0", "loop2", "loop7", "loop10", "sdz", "sdz1"}),
              names);
}

// The device nodes are image files: libblkid probes them as it probes devices.
TEST_F(VolumedSysfs, DeviceSourceProbesFileSystemsAndSkipsPartitionedDisksAndEmptyDevices) {
    if (system("command -v mkfs.ext4 >/dev/null && command -v sfdisk >/dev/null") != 0) {
        GTEST_SKIP() << "mkfs.ext4 or sfdisk missing (Debian: e2fsprogs, fdisk)";
    }
    fs::create_directories(dev());
    std::string partition = dev() + "/sdz1", disk = dev() + "/sdz";
    // The label and UUID are fixed so that the probe's result can be compared exactly. The target
    // is a regular file and not a block device, which is why -F is given.
    ASSERT_EQ(0, system(("mkfs.ext4 -q -F -L photos -U 0b6c1d2e-3f40-4a5b-8c7d-9e0f1a2b3c4d " +
                         partition + " 4M")
                                .c_str()));
    // The script line asks for one partition of type 83 with default start and size. What counts
    // is that the disk now has a partition table, so the scan must pass over it and report sdz1
    // instead.
    ASSERT_EQ(0, system(("truncate -s 2M " + disk + " && echo ',,83' | sfdisk -q " + disk +
                         " >/dev/null")
                                .c_str()));
    fs::create_directories(dev() + "/cciss");
    // The file is all zeros, with neither a file system signature nor a partition table.
    ASSERT_EQ(0, system(("truncate -s 2M " + dev() + "/cciss/c0d0").c_str()));
    // The number 8:1 matches the dev file of sdz1, which is how the mount point finds its volume.
    mRoot.write("mountinfo", "40 1 8:1 / /media/photos rw - ext4 /dev/sdz1 rw\n");

    volumed::DeviceSource source(sys(), dev(), (mRoot.path() / "mountinfo").string());
    Snapshot volumes = source.scan(true);
    // Of the four devices scanned, loop7 drops out for its size of 0 and sdz for its partition
    // table.
    ASSERT_EQ(2u, volumes.size());
    // A blank disk without a partition table is a volume of unknown format.
    EXPECT_EQ((VolumeInfo{"cciss!c0d0", "unknown", "unknown", "unknown", dev() + "/cciss/c0d0",
                          "unknown", dev() + "/cciss/c0d0"}),
              volumes[0]);
    EXPECT_EQ((VolumeInfo{"sdz1", "0b6c1d2e-3f40-4a5b-8c7d-9e0f1a2b3c4d", "photos", "ext4",
                          partition, "/media/photos", disk}),
              volumes[1]);
    EXPECT_EQ("/media/photos", volumes[1].accessPath());
}

// ---- the service object ----------------------------------------------------------------------

namespace {

// A source whose snapshot the test sets; setting it wakes the watcher through an eventfd.
class ScriptedSource : public volumed::VolumeSource {
public:
    // With EFD_NONBLOCK a read without a pending wake-up fails at once, so consume() returns false
    // and does not block the watcher.
    ScriptedSource() : mFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~ScriptedSource() override { ::close(mFd); }
    // The list is stored before the eventfd is written, so a watcher woken by this call cannot
    // scan the older list. Two quick calls may be seen as one wake-up, with only the second list
    // scanned.
    void set(const Snapshot& volumes) {
        {
            std::lock_guard<std::mutex> lock(mLock);
            mVolumes = volumes;
        }
        uint64_t one = 1;
        // An eventfd transfers 8-byte counters, so 8 is the full write. ASSERT_EQ returns from the
        // function on failure, which is why set() must return void.
        ASSERT_EQ(8, write(mFd, &one, sizeof one));
    }
    int open() override { return 0; }
    void close() override {}
    std::vector<pollfd> pollFds() const override { return {{mFd, POLLIN, 0}}; }
    // Reading sets the counter back to 0; otherwise poll() would keep reporting the descriptor as
    // readable.
    bool consume(const pollfd&) override {
        uint64_t count;
        return read(mFd, &count, sizeof count) == 8;
    }
    Snapshot scan(bool) override {
        // The watcher scans while the test thread may be in set(), so the copy is made under the
        // lock.
        std::lock_guard<std::mutex> lock(mLock);
        return mVolumes;
    }
    std::string describe() const override { return "scripted"; }
    std::string mode() const override { return "scripted"; }

private:
    const int mFd;
    std::mutex mLock;
    Snapshot mVolumes;
};

// Records every event as "attach NAME", "detach NAME" or "event CODE VALUE", with the thread it
// came on. `reentry` runs inside each call, as a client's handler calling back would.
class RecordingNotifier : public volume::VolumeManagerNotifierItf {
public:
    int attach(const sp<volume::VolumeItf>& volume) override {
        return record("attach " + std::string(volume->getName().c_str()));
    }
    int detach(const sp<volume::VolumeItf>& volume) override {
        return record("detach " + std::string(volume->getName().c_str()));
    }
    int onEvent(unsigned int code, int value) override {
        return record("event " + std::to_string(code) + " " + std::to_string(value));
    }
    // Waits until at least this many events are recorded. It gives up after 10 seconds, so a lost
    // event fails the test and does not hang it. More events than asked for also satisfy it, so
    // exact lists are compared separately.
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return mEvents.size() >= count; });
    }
    // Returns a copy, since the watcher may append to the list as soon as the lock is released.
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(mLock);
        return mEvents;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard<std::mutex> lock(mLock);
        return mThreads;
    }
    // Set this before startup(): record() reads it without a lock on whichever thread delivers the
    // event.
    std::function<void()> reentry;

private:
    int record(const std::string& event) {
        // Runs before mLock is taken, so a callback may use this notifier too, and before the
        // event is recorded. Once waitFor(n) has returned, the callbacks of the first n events are
        // therefore finished and what they stored can be read.
        if (reentry) reentry();
        std::lock_guard<std::mutex> lock(mLock);
        mEvents.push_back(event);
        // Pushed together with the event, so both lists have the same length and the same index
        // means the same event.
        mThreads.push_back(std::this_thread::get_id());
        mChanged.notify_all();
        return 0;
    }
    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<std::string> mEvents;
    std::vector<std::thread::id> mThreads;
};

struct ServiceFixture {
    ServiceFixture() {
        auto owned = std::make_unique<ScriptedSource>();
        // The service takes ownership of the source in the next step; this plain pointer is for
        // calling set() and is valid only as long as the service keeps the source.
        source = owned.get();
        service = new volumed::VolumeService(std::move(owned));
        notifier = new RecordingNotifier();
        // Registered before any test calls startup(), so the attaches of the first scan are not
        // missed.
        service->setNotifier(notifier);
    }
    // Being in the destructor, this also runs when a failed ASSERT leaves the test early.
    ~ServiceFixture() { service->stop(); }
    ScriptedSource* source;
    sp<volumed::VolumeService> service;
    sp<RecordingNotifier> notifier;
};

}  // namespace

TEST(VolumedService, IndexPastTheEndGivesTheDefaultVolume) {
    ServiceFixture f;
    f.source->set({volumeNamed("a")});
    ASSERT_EQ(0, f.service->startup());
    // No wait is needed: the list must already be filled when startup() returns, whatever the
    // delivery of events is doing.
    ASSERT_EQ(1, f.service->getVolumeCount());
    EXPECT_STREQ("a", f.service->getVolume(0)->getName().c_str());
    EXPECT_STREQ("/dev/a", f.service->getVolume(0)->getAccessPath().c_str());
    // The list has one volume, so 1 is the first index past its end and 0xffffffff the largest
    // there is. Both must give a usable object and not null.
    for (unsigned int index : {1u, 0xffffffffu}) {
        sp<volume::VolumeItf> volume = f.service->getVolume(index);
        ASSERT_NE(nullptr, volume.get());
        EXPECT_STREQ("unknown", volume->getName().c_str());
    }
}

// Events come from the watcher thread, not the caller's, and with no lock of the service held:
// the notifier calls back into the service from inside each event.
TEST(VolumedService, EventsComeOffTheCallersThreadAndMayCallBack) {
    ServiceFixture f;
    std::atomic<int> countSeen{-1};
    f.notifier->reentry = [&] { countSeen = f.service->getVolumeCount(); };
    f.source->set({volumeNamed("a"), volumeNamed("b")});
    ASSERT_EQ(0, f.service->startup());
    ASSERT_TRUE(f.notifier->waitFor(2));
    // This is the count stored during the second attach, because the callback runs before its
    // event is recorded.
    EXPECT_EQ(2, countSeen.load());
    f.source->set({volumeNamed("b", "/media/b")});
    ASSERT_TRUE(f.notifier->waitFor(4));
    // Volume b moves from index 1 to 0 when a goes away, and the mount event carries the new index
    // 0.
    EXPECT_EQ((std::vector<std::string>{"attach a", "attach b", "detach a", "event 1 0"}),
              f.notifier->events());
    for (std::thread::id thread : f.notifier->threads()) {
        EXPECT_NE(std::this_thread::get_id(), thread);
    }
}

// While stopped nothing is reported; startup reports what changed meanwhile.
TEST(VolumedService, ShutdownSilencesAndStartupCatchesUp) {
    ServiceFixture f;
    f.source->set({volumeNamed("a")});
    ASSERT_EQ(0, f.service->startup());
    ASSERT_TRUE(f.notifier->waitFor(1));
    EXPECT_EQ(0, f.service->shutdown());
    // Stopping twice is allowed and reports success again.
    EXPECT_EQ(0, f.service->shutdown());
    f.source->set({volumeNamed("b")});
    EXPECT_EQ(1, f.service->getVolumeCount());
    // The old and the new list both hold one volume, so the count alone proves nothing; the name
    // shows that the last scanned list stays in use while stopped.
    EXPECT_STREQ("a", f.service->getVolume(0)->getName().c_str());
    EXPECT_EQ((std::vector<std::string>{"attach a"}), f.notifier->events());
    ASSERT_EQ(0, f.service->startup());
    // A second startup() must succeed without reporting the volumes again, which the exact list at
    // the end confirms.
    EXPECT_EQ(0, f.service->startup());
    ASSERT_TRUE(f.notifier->waitFor(3));
    // There is no second "attach a": after a restart the new scan is compared with the list from
    // before the shutdown, not with an empty one.
    EXPECT_EQ((std::vector<std::string>{"attach a", "detach a", "attach b"}), f.notifier->events());
}

// A handler that stops the service from inside an event (a nested call arrives on the
// delivering thread) must not deadlock it.
TEST(VolumedService, ShutdownFromInsideAnEventDoesNotDeadlock) {
    ServiceFixture f;
    f.notifier->reentry = [&] { EXPECT_EQ(0, f.service->shutdown()); };
    f.source->set({volumeNamed("a"), volumeNamed("b")});
    ASSERT_EQ(0, f.service->startup());
    // Both attaches are expected although the handler shuts the service down during the first: the
    // changes found by one scan are delivered to the end.
    ASSERT_TRUE(f.notifier->waitFor(2));
    f.service->stop();
    f.source->set({});
    // Emptying the list would cause two detaches if the service were still watching.
    EXPECT_EQ(2u, f.notifier->events().size());
}

// Readers on several threads while the list changes underneath them (for the race detectors).
TEST(VolumedService, ConcurrentReadersSeeWholeVolumes) {
    ServiceFixture f;
    ASSERT_EQ(0, f.service->startup());
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!done) {
                // The list can change between this call and the next, so the count says nothing
                // about the volume fetched after it and is checked only for not being negative.
                int count = f.service->getVolumeCount();
                sp<volume::VolumeItf> volume = f.service->getVolume(0);
                // The sp keeps the volume alive while its texts are copied, even if the service
                // has replaced its list meanwhile.
                std::string name = volume->getName().c_str();
                std::string label = volume->getLabel().c_str();
                // Until the first set() is scanned the list is empty and index 0 gives the default
                // volume, whose label is "unknown" and not "label-unknown".
                if (name != "unknown") {
                    EXPECT_EQ("label-" + name, label);
                }
                EXPECT_GE(count, 0);
                android::String8 report;
                // dump() walks the whole state, which adds a longer reader to the two short calls
                // above.
                f.service->dump({}, report);
            }
        });
    }
    for (int round = 0; round < 50; ++round) {
        f.source->set({volumeNamed("v" + std::to_string(round))});
        // Round 0 brings one attach and each later round a detach and an attach, so round 3 ends
        // at 3 * 2 + 1 = 7 events. Waiting here keeps rounds apart: two lists merged into one scan
        // would give too few events and the wait would time out.
        ASSERT_TRUE(f.notifier->waitFor(static_cast<size_t>(round * 2 + 1)));
    }
    // The readers loop until they see this flag, so it has to be set before they are joined.
    done = true;
    for (auto& reader : readers) reader.join();
}

TEST(VolumedService, DumpReportsStateAndVolumes) {
    ServiceFixture f;
    f.source->set({volumeNamed("a", "/media/a")});
    ASSERT_EQ(0, f.service->startup());
    android::String8 all, volumes, help;
    f.service->dump({}, all);
    android::Vector<android::String16> args;
    args.push_back(android::String16("volumes"));
    f.service->dump(args, volumes);
    // Replaces the single argument in place, so this dump gets "bogus" alone and not "volumes" as
    // well.
    args.editItemAt(0) = android::String16("bogus");
    f.service->dump(args, help);
    std::string allText = all.c_str();
    EXPECT_NE(std::string::npos, allText.find("watch: watching\n")) << allText;
    EXPECT_NE(std::string::npos,
              allText.find("[0] a format=vfat label=label-a uuid=uuid-a device=/dev/a "
                           "mount=/media/a mbr=/dev/sdz access=/media/a\n"))
            << allText;
    // The match must be at position 0, which shows that with the "volumes" argument no other
    // section comes first.
    EXPECT_EQ(0u, std::string(volumes.c_str()).rfind("volumes: 1\n", 0)) << volumes.c_str();
    EXPECT_NE(std::string::npos, std::string(help.c_str()).find("unknown dump argument \"bogus\""));
    f.service->shutdown();
    android::String8 stopped;
    // A dump still works after shutdown(), when the state line is the one thing expected to tell
    // that nothing is being watched.
    f.service->dump({}, stopped);
    EXPECT_NE(std::string::npos, std::string(stopped.c_str()).find("watch: stopped\n"));
}
