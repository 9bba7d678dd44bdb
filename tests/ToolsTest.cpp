// volumed --simulate and volumectl as processes: every command, watch events, a watcher's death,
// clean stops, and the error path with no service.

#include <binder/IServiceManager.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <volume/IVolumeManager.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "TestProcess.h"

namespace fs = std::filesystem;
using volume::test::binPath;
using volume::test::ScopedServiceDir;
using volume::test::TestProcess;

namespace {

const char kTwoVolumes[] =
        "# two simulated volumes\n"
        "sda1 uuid=1111-AAAA label=MUSIC format=vfat mount=/media/music mbr=/dev/sda\n"
        "sdb1 uuid=2b2b label=\"BACKUP DISK\" format=ext4 mbr=/dev/sdb\n";

const char kSdc1[] = "sdc1 uuid=3333-CCCC label=PHOTOS format=exfat mbr=/dev/sdc\n";

// Runs a program with standard error merged into standard output.
std::unique_ptr<TestProcess> startMerged(const std::string& program,
                                         const std::vector<std::string>& args) {
    std::vector<std::string> shellArgs = {"-c", "exec \"$0\" \"$@\" 2>&1", binPath(program)};
    shellArgs.insert(shellArgs.end(), args.begin(), args.end());
    return std::make_unique<TestProcess>("/bin/sh", shellArgs);
}

struct Result {
    int exitStatus = -1;
    std::vector<std::string> lines;
    std::string text() const {
        std::string out;
        for (const auto& line : lines) out += line + "\n";
        return out;
    }
};

Result runCtl(const std::vector<std::string>& args) {
    auto process = startMerged("volumectl", args);
    Result result;
    result.lines = process->drain();
    int status = process->wait();
    result.exitStatus = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool contains(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}

// A private registry, a simulation file and a running volumed on it.
class Tools : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tools-test-XXXXXX";
        mScratch = mkdtemp(pattern);
        mFile = mScratch + "/volumes";
        writeFile(kTwoVolumes);
    }
    void TearDown() override {
        mService.reset();
        fs::remove_all(mScratch);
    }
    void startService(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"--simulate", mFile};
        args.insert(args.end(), extra.begin(), extra.end());
        mService = startMerged("volumed", args);
        ASSERT_NE("", mService->waitForLine("volumed: serving")) << "volumed did not start";
    }
    // Replaces the file's content; the service sees it when the file is closed.
    void writeFile(const std::string& text) { std::ofstream(mFile, std::ios::trunc) << text; }
    std::unique_ptr<TestProcess> startWatch(const std::vector<std::string>& options = {}) {
        std::vector<std::string> args = options;
        args.push_back("watch");
        auto watcher = startMerged("volumectl", args);
        EXPECT_NE("", watcher->waitForLine("Ctrl-C stops")) << "watch did not start";
        return watcher;
    }

    ScopedServiceDir mServiceDir;
    std::string mScratch;
    std::string mFile;
    std::unique_ptr<TestProcess> mService;
};

}  // namespace

TEST_F(Tools, EveryCommandAnswersFromTheSimulatedVolumes) {
    startService();
    struct Case {
        std::vector<std::string> args;
        int exitStatus;
        std::string expected;  // the whole output
    } cases[] = {
            {{"version"}, 0, "volumed 1.0 (simulate)\n"},
            {{"--json", "version"}, 0, "{\"version\":\"volumed 1.0 (simulate)\"}\n"},
            {{"count"}, 0, "2\n"},
            {{"--json", "count"}, 0, "{\"count\":2}\n"},
            {{"count", "--json"}, 0, "{\"count\":2}\n"},
            {{"list"},
             0,
             "INDEX  NAME  FORMAT  LABEL        UUID       ACCESS        DEVICE     MOUNT         "
             "MBR\n"
             "0      sda1  vfat    MUSIC        1111-AAAA  /media/music  /dev/sda1  /media/music  "
             "/dev/sda\n"
             "1      sdb1  ext4    BACKUP DISK  2b2b       /dev/sdb1     /dev/sdb1  unknown       "
             "/dev/sdb\n"},
            {{"get", "1"},
             0,
             "name:        sdb1\nuuid:        2b2b\nlabel:       BACKUP DISK\nformat:      ext4\n"
             "access path: /dev/sdb1\ndevice path: /dev/sdb1\nmount path:  unknown\n"
             "mbr path:    /dev/sdb\n"},
            {{"--json", "get", "0"},
             0,
             "{\"name\":\"sda1\",\"uuid\":\"1111-AAAA\",\"label\":\"MUSIC\",\"format\":\"vfat\","
             "\"accessPath\":\"/media/music\",\"devicePath\":\"/dev/sda1\","
             "\"mountPath\":\"/media/music\",\"mbrPath\":\"/dev/sda\"}\n"},
            {{"get", "2"}, 1, "volumectl: no volume at index 2: the service has 2\n"},
            {{"shutdown"}, 0, "shutdown: ok\n"},
            {{"startup"}, 0, "startup: ok\n"},
            {{"--json", "startup"}, 0, "{\"result\":0}\n"},
            {{"dump", "notifier"}, 0, "-[volume.VolumeManager]-\nnotifier size[0]\n"},
    };
    for (const Case& test : cases) {
        Result result = runCtl(test.args);
        EXPECT_EQ(test.exitStatus, result.exitStatus) << test.args[0] << "\n" << result.text();
        EXPECT_EQ(test.expected, result.text()) << test.args.back();
    }

    Result dump = runCtl({"dump"});
    EXPECT_EQ(0, dump.exitStatus);
    ASSERT_FALSE(dump.lines.empty());
    EXPECT_EQ("-[volume.VolumeManager]-", dump.lines[0]);
    EXPECT_TRUE(contains(dump.text(), "watch: watching\n")) << dump.text();
    EXPECT_TRUE(contains(dump.text(), "volumes: 2\n")) << dump.text();
    EXPECT_TRUE(contains(dump.text(), "[1] sdb1 format=ext4 label=BACKUP DISK")) << dump.text();
    Result json = runCtl({"--json", "dump", "volumes"});
    EXPECT_EQ(0u, json.text().rfind("{\"report\":\"-[volume.VolumeManager]-\\nvolumes: 2\\n", 0))
            << json.text();
}

TEST_F(Tools, UsageErrorsExitWithTwo) {
    startService();
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{},
                                               {"frobnicate"},
                                               {"get"},
                                               {"get", "x"},
                                               {"get", "-1"},
                                               {"count", "extra"},
                                               {"--bogus"}}) {
        Result result = runCtl(args);
        EXPECT_EQ(2, result.exitStatus) << result.text();
        EXPECT_TRUE(contains(result.text(), "usage: volumectl")) << result.text();
    }
    Result help = runCtl({"--help"});
    EXPECT_EQ(0, help.exitStatus);
    EXPECT_TRUE(contains(help.text(), "watch")) << help.text();
}

TEST_F(Tools, JsonEscapesEveryAwkwardCharacter) {
    writeFile("odd label=\"say \\\"hi\\\" \\\\ back\ttab\" uuid=\"\x01\"\n");
    startService();
    Result result = runCtl({"--json", "list"});
    EXPECT_EQ(0, result.exitStatus);
    EXPECT_EQ(
            "{\"count\":1,\"volumes\":[{\"name\":\"odd\",\"uuid\":\"\\u0001\","
            "\"label\":\"say \\\"hi\\\" \\\\ back\\ttab\",\"format\":\"unknown\","
            "\"accessPath\":\"/dev/odd\",\"devicePath\":\"/dev/odd\","
            "\"mountPath\":\"unknown\",\"mbrPath\":\"/dev/odd\"}]}\n",
            result.text());
}

// The service's own rule for an index past the end, seen through the library's proxy.
TEST_F(Tools, IndexPastTheEndIsTheDefaultVolumeThroughTheProxy) {
    startService();
    android::sp<volume::IVolumeManager> manager = volume::IVolumeManager::asInterface(
            android::defaultServiceManager()->checkService(android::String16("volume.manager")));
    ASSERT_NE(nullptr, manager.get());
    ASSERT_EQ(2, manager->getVolumeCount());
    android::sp<volume::VolumeItf> volume = manager->getVolume(7);
    ASSERT_NE(nullptr, volume.get());
    EXPECT_STREQ("unknown", volume->getName().c_str());
    EXPECT_STREQ("vfat", volume->getFormat().c_str());
}

TEST_F(Tools, WatchPrintsTheListThenAttachDetachAndMountEvents) {
    startService();
    auto watcher = startWatch();
    const auto& lines = watcher->lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(
            "volume sda1 format=vfat label=MUSIC uuid=1111-AAAA access=/media/music "
            "device=/dev/sda1 mount=/media/music mbr=/dev/sda",
            lines[0]);
    EXPECT_EQ(
            "volume sdb1 format=ext4 label=\"BACKUP DISK\" uuid=2b2b access=/dev/sdb1 "
            "device=/dev/sdb1 mount=unknown mbr=/dev/sdb",
            lines[1]);
    EXPECT_EQ("watching \"volume.manager\": 2 volumes; Ctrl-C stops", lines[2]);

    writeFile(std::string(kTwoVolumes) + kSdc1);
    EXPECT_EQ(
            "attach sdc1 format=exfat label=PHOTOS uuid=3333-CCCC access=/dev/sdc1 "
            "device=/dev/sdc1 mount=unknown mbr=/dev/sdc",
            watcher->waitForLine("attach"));
    writeFile(std::string(kTwoVolumes) +
              "sdc1 uuid=3333-CCCC label=PHOTOS format=exfat mbr=/dev/sdc mount=/media/photos\n");
    EXPECT_EQ("event  code=1 (mounted) value=2", watcher->waitForLine("event"));
    writeFile(kTwoVolumes);
    EXPECT_EQ(
            "detach sdc1 format=exfat label=PHOTOS uuid=3333-CCCC access=/media/photos "
            "device=/dev/sdc1 mount=/media/photos mbr=/dev/sdc",
            watcher->waitForLine("detach"));
}

TEST_F(Tools, WatchJsonLinesAndSighupRescan) {
    startService();
    auto watcher = startWatch({"--json"});
    EXPECT_EQ(
            "{\"event\":\"ready\",\"count\":2,\"message\":\"watching \\\"volume.manager\\\": 2 "
            "volumes; Ctrl-C stops\"}",
            watcher->lines().back());
    // The edit and the signal both make the service rescan; the volume is attached once.
    writeFile(std::string(kTwoVolumes) + kSdc1);
    mService->kill(SIGHUP);
    EXPECT_EQ(
            "{\"event\":\"attach\",\"volume\":{\"name\":\"sdc1\",\"uuid\":\"3333-CCCC\","
            "\"label\":\"PHOTOS\",\"format\":\"exfat\",\"accessPath\":\"/dev/sdc1\","
            "\"devicePath\":\"/dev/sdc1\",\"mountPath\":\"unknown\",\"mbrPath\":\"/dev/sdc\"}}",
            watcher->waitForLine("attach"));
    writeFile(kTwoVolumes);
    EXPECT_NE("", watcher->waitForLine("\"detach\""));
    int attaches = 0;
    for (const auto& line : watcher->lines()) attaches += contains(line, "\"attach\"");
    EXPECT_EQ(1, attaches);
}

// shutdown returns once the service has stopped watching, so an edit made afterwards cannot be
// seen until startup, which returns with the list current.
TEST_F(Tools, ShutdownStopsWatchingAndStartupCatchesUp) {
    startService();
    auto watcher = startWatch();
    ASSERT_EQ(0, runCtl({"shutdown"}).exitStatus);
    EXPECT_TRUE(contains(runCtl({"dump", "watch"}).text(), "watch: stopped\n"));
    writeFile(std::string(kTwoVolumes) + kSdc1);
    EXPECT_EQ("2\n", runCtl({"count"}).text());
    ASSERT_EQ(0, runCtl({"startup"}).exitStatus);
    EXPECT_EQ("3\n", runCtl({"count"}).text());
    EXPECT_NE("", watcher->waitForLine("attach sdc1"));
    EXPECT_TRUE(contains(runCtl({"dump", "watch"}).text(), "watch: watching\n"));
}

TEST_F(Tools, KilledWatcherIsDroppedAndTheOtherKeepsReceiving) {
    startService();
    auto survivor = startWatch();
    auto victim = startWatch();
    Result registered = runCtl({"dump", "notifier"});
    EXPECT_TRUE(contains(registered.text(), "notifier size[2]\n")) << registered.text();

    pid_t victimPid = victim->pid();
    victim->kill(SIGKILL);
    victim->wait();
    std::string warning = "Application PID[" + std::to_string(victimPid) + "] die";
    EXPECT_NE("", mService->waitForLine(warning)) << "no death warning for " << victimPid;

    writeFile(std::string(kTwoVolumes) + kSdc1);
    EXPECT_NE("", survivor->waitForLine("attach sdc1"));
    Result after = runCtl({"dump", "notifier"});
    EXPECT_TRUE(contains(after.text(), "notifier size[1]\n")) << after.text();
    EXPECT_TRUE(contains(after.text(), "pid[" + std::to_string(survivor->pid()) + "] \n"))
            << after.text();
}

TEST_F(Tools, InterruptedWatchUnregistersAndExitsCleanly) {
    startService();
    auto watcher = startWatch();
    watcher->kill(SIGINT);
    EXPECT_NE("", watcher->waitForLine("stopped watching"));
    int status = watcher->wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    Result after = runCtl({"dump", "notifier"});
    EXPECT_TRUE(contains(after.text(), "notifier size[0]\n")) << after.text();
}

TEST_F(Tools, ServiceStopsCleanlyOnSigtermAndWatchersNoticeIt) {
    startService();
    auto watcher = startWatch();
    mService->kill(SIGTERM);
    EXPECT_NE("", mService->waitForLine("volumed: stopped"));
    int status = mService->wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_NE("", watcher->waitForLine("died"));
    status = watcher->wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status));
}

TEST_F(Tools, WithoutAServiceEveryCommandSaysSoAndExitsWithThree) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"version"},
                                                                                      {"count"},
                                                                                      {"list"},
                                                                                      {"get", "0"},
                                                                                      {"watch"},
                                                                                      {"startup"},
                                                                                      {"shutdown"},
                                                                                      {"dump"}}) {
        Result result = runCtl(args);
        EXPECT_EQ(3, result.exitStatus) << args[0] << ": " << result.text();
        EXPECT_TRUE(contains(result.text(), "the volume service \"volume.manager\" is not running"))
                << result.text();
    }
}

TEST_F(Tools, ServiceNameIsConfigurable) {
    startService({"--service", "volume.other"});
    EXPECT_EQ(3, runCtl({"count"}).exitStatus);
    Result result = runCtl({"--service", "volume.other", "count"});
    EXPECT_EQ(0, result.exitStatus);
    EXPECT_EQ("2\n", result.text());
}

TEST_F(Tools, ProbeReadsFileSystemsFromImageFiles) {
    if (system("command -v mkfs.ext4 >/dev/null") != 0) GTEST_SKIP() << "mkfs.ext4 missing";
    std::string image = mScratch + "/ext4.img";
    ASSERT_EQ(0, system(("mkfs.ext4 -q -F -L probe-me -U 9c2a4b1e-0d3f-4e5a-8b6c-7d8e9f0a1b2c " +
                         image + " 4M")
                                .c_str()));
    Result result;
    auto process = startMerged("volumed", {"--probe", image, mScratch + "/missing"});
    result.lines = process->drain();
    int status = process->wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status));  // the missing path
    EXPECT_TRUE(contains(result.text(), image + ": format=ext4 uuid=9c2a4b1e-0d3f-4e5a-8b6c-"
                                                "7d8e9f0a1b2c label=probe-me partition-table=-\n"))
            << result.text();
    EXPECT_TRUE(contains(result.text(), "missing: No such file or directory")) << result.text();
}
