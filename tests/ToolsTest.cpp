// volumed --simulate and volumectl as processes: every command, watch events, a watcher's death,
// clean stops, and the error path with no service; and volumectl watch against a stub service
// this process publishes.

#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <volume/IVolumeManager.h>
#include <volume/Volume.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FakeVolumeManager.h"
#include "RawPeer.h"
#include "TestProcess.h"

namespace fs = std::filesystem;
using volume::test::binPath;
using volume::test::listenRaw;
using volume::test::overKernelDriver;
using volume::test::ScopedServiceDir;
using volume::test::TestProcess;

namespace {

// sda1 has a mount path and sdb1 has none, which gives the tests both forms of access path; the
// second label holds a space and so needs its quotes. The line starting with # is not counted: the
// service reports 2 volumes.
const char kTwoVolumes[] =
        "# two simulated volumes\n"
        "sda1 uuid=1111-AAAA label=MUSIC format=vfat mount=/media/music mbr=/dev/sda\n"
        "sdb1 uuid=2b2b label=\"BACKUP DISK\" format=ext4 mbr=/dev/sdb\n";

// Appended to kTwoVolumes it becomes the third volume, at index 2. It has no mount field, so its
// mount reads "unknown" and its access path is the device path.
const char kSdc1[] = "sdc1 uuid=3333-CCCC label=PHOTOS format=exfat mbr=/dev/sdc\n";

// Runs a program with standard error merged into standard output.
std::unique_ptr<TestProcess> startMerged(const std::string& program,
                                         const std::vector<std::string>& args) {
    // With sh -c, the argument after the script becomes $0 and the later ones "$@", so the
    // program's path and arguments reach it without being parsed by the shell. exec replaces the
    // shell, so the pid, the signals and the exit status a test deals with are the program's own.
    std::vector<std::string> shellArgs = {"-c", "exec \"$0\" \"$@\" 2>&1", binPath(program)};
    shellArgs.insert(shellArgs.end(), args.begin(), args.end());
    return std::make_unique<TestProcess>("/bin/sh", shellArgs);
}

// A process's lines as the text it printed.
std::string joinLines(const std::vector<std::string>& lines) {
    // Ends each line with a newline, the last one too, which is why the expected texts in the
    // tests end in \n. No lines give an empty string.
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

struct Result {
    // Stays -1 unless the program exited by itself, so a run that was killed or did not end in
    // time matches none of the statuses the tests expect, 0 to 6.
    int exitStatus = -1;
    std::vector<std::string> lines;
    std::string text() const { return joinLines(lines); }
};

// Runs a program through env(1), so that its environment can lose entries: `env` holds env's own
// arguments ("-u", "NAME", "NAME=value").
std::unique_ptr<TestProcess> startWithEnv(const std::string& program,
                                          const std::vector<std::string>& env,
                                          const std::vector<std::string>& args) {
    // Here the literal "sh" fills $0, so "$@" starts with env's own arguments, followed by the
    // program and its arguments. An empty `env` runs the program with the environment unchanged.
    std::vector<std::string> shellArgs = {"-c", "exec /usr/bin/env \"$@\" 2>&1", "sh"};
    shellArgs.insert(shellArgs.end(), env.begin(), env.end());
    shellArgs.push_back(binPath(program));
    shellArgs.insert(shellArgs.end(), args.begin(), args.end());
    return std::make_unique<TestProcess>("/bin/sh", shellArgs);
}

// How long one command may take from start to exit. A command takes milliseconds natively, but
// in an emulated guest, under a sanitizer and beside another suite, one has taken over 10 s.
constexpr std::chrono::seconds kCommandBound(VOLUME_TEST_TIMEOUT_SECONDS / 4);

Result finish(std::unique_ptr<TestProcess> process) {
    Result result;
    // The output is drained first and the exit waited for second, each with its own bound, so one
    // command may take up to twice kCommandBound before it counts as failed.
    result.lines = process->drain(kCommandBound);
    int status = process->wait(kCommandBound);
    // WEXITSTATUS has a meaning only where WIFEXITED holds. A program ended by a signal and a
    // negative result from wait both become -1.
    result.exitStatus = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

Result runWithEnv(const std::string& program, const std::vector<std::string>& env,
                  const std::vector<std::string>& args) {
    return finish(startWithEnv(program, env, args));
}

Result runCtl(const std::vector<std::string>& args) {
    return finish(startMerged("volumectl", args));
}

bool contains(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}

// A private registry, a simulation file and a running volumed on it.
class Tools : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the six X characters, so this has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/tools-test-XXXXXX";
        mScratch = mkdtemp(pattern);
        mFile = mScratch + "/volumes";
        // Default content, written before any service runs. A test that needs other volumes writes
        // them over it before it calls startService.
        writeFile(kTwoVolumes);
    }
    void TearDown() override {
        // The service goes before the directory that holds its simulation file, so the removal
        // does not reach a running service as one more change to report.
        mService.reset();
        fs::remove_all(mScratch);
    }
    void startService(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"--simulate", mFile};
        args.insert(args.end(), extra.begin(), extra.end());
        mService = startMerged("volumed", args);
        // The serving line comes after the first scan, so a test may ask for volumes, or read the
        // scan's warnings in lines(), as soon as this returns. A failed ASSERT leaves this helper
        // alone; the calling test continues.
        ASSERT_NE("", mService->waitForLine("volumed: serving")) << "volumed did not start";
    }
    // Rewrites the file in place; the service sees it when the file is closed. A scan that runs
    // while the file is being rewritten reads it empty.
    void writeFile(const std::string& text) { std::ofstream(mFile, std::ios::trunc) << text; }
    // Renames a complete new file into place, so that a scan at any moment reads either the old
    // content or the new.
    void replaceFile(const std::string& text) {
        // The new file lies beside the old one, on the same file system, where rename swaps the
        // name in a single step.
        const std::string next = mFile + ".next";
        std::ofstream(next, std::ios::trunc) << text;
        ASSERT_EQ(0, rename(next.c_str(), mFile.c_str())) << strerror(errno);
    }
    std::unique_ptr<TestProcess> startWatch(const std::vector<std::string>& options = {}) {
        std::vector<std::string> args = options;
        args.push_back("watch");
        auto watcher = startMerged("volumectl", args);
        // This text is in the ready line of both the plain and the JSON output. It follows the
        // list of current volumes, so after this returns lines() holds that list, and a later edit
        // shows up as an event.
        EXPECT_NE("", watcher->waitForLine("Ctrl-C stops")) << "watch did not start";
        return watcher;
    }

    // Declared first and therefore destroyed last: the registry directory, which the programs find
    // through BINDER_SOCKET_DIR, outlasts the other members.
    ScopedServiceDir mServiceDir;
    std::string mScratch;
    std::string mFile;
    std::unique_ptr<TestProcess> mService;
};

}  // namespace

TEST_F(Tools, EveryCommandAnswersFromTheSimulatedVolumes) {
    startService();
    // Without a mount field the access path falls back to the device path, as for sdb1; with one,
    // it is the mount path, as for sda1. In the table a column is its widest cell plus two spaces:
    // "BACKUP DISK" has 11 characters, so LABEL takes 13.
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
    // The cases share one service and run in order. The startup cases after shutdown turn watching
    // on again, which the dump below relies on, and the second of them shows that startup on a
    // started service still succeeds.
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
    // rfind with position 0 can match only at the very start, so a result of 0 means the text
    // begins with this prefix. The report's newlines must appear in the JSON as the two characters
    // \n.
    EXPECT_EQ(0u, json.text().rfind("{\"report\":\"-[volume.VolumeManager]-\\nvolumes: 2\\n", 0))
            << json.text();
}

TEST_F(Tools, UsageErrorsExitWithTwo) {
    startService();
    // With a service running, status 2 can come only from the arguments themselves. The first
    // entry is empty: no command at all is a usage error too, while --help below exits with 0.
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
    // Looks the service up from this process, so the calls below go past volumectl, which answers
    // an index beyond the end with an error of its own and exit status 1.
    android::sp<volume::IVolumeManager> manager = volume::IVolumeManager::asInterface(
            android::defaultServiceManager()->checkService(android::String16("volume.manager")));
    ASSERT_NE(nullptr, manager.get());
    ASSERT_EQ(2, manager->getVolumeCount());
    // With 2 volumes, index 7 yields neither null nor an error but a volume with default texts, so
    // a caller cannot tell from the pointer that the index was out of range. It has to compare
    // with getVolumeCount or look at the name.
    android::sp<volume::VolumeItf> volume = manager->getVolume(7);
    ASSERT_NE(nullptr, volume.get());
    EXPECT_STREQ("unknown", volume->getName().c_str());
    EXPECT_STREQ("vfat", volume->getFormat().c_str());
}

TEST_F(Tools, WatchPrintsTheListThenAttachDetachAndMountEvents) {
    startService();
    auto watcher = startWatch();
    const auto& lines = watcher->lines();
    // startWatch has read up to the ready line, so the two volumes are at indexes 0 and 1 and the
    // ready line is at 2. Checking the size first keeps the indexing below within bounds.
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
    // waitForLine searches for a fragment but returns the whole line that holds it, so this
    // compares the full text of the event.
    EXPECT_EQ(
            "attach sdc1 format=exfat label=PHOTOS uuid=3333-CCCC access=/dev/sdc1 "
            "device=/dev/sdc1 mount=unknown mbr=/dev/sdc",
            watcher->waitForLine("attach"));
    // sdc1 keeps its name and uuid and gains a mount path, which is reported as a mounted event
    // rather than as a new volume.
    writeFile(std::string(kTwoVolumes) +
              "sdc1 uuid=3333-CCCC label=PHOTOS format=exfat mbr=/dev/sdc mount=/media/photos\n");
    EXPECT_EQ("event  code=1 (mounted) value=2", watcher->waitForLine("event"));
    writeFile(kTwoVolumes);
    // A detach line describes the volume as it was last known: the access and mount paths are
    // those of the previous edit, not of the first attach.
    EXPECT_EQ(
            "detach sdc1 format=exfat label=PHOTOS uuid=3333-CCCC access=/media/photos "
            "device=/dev/sdc1 mount=/media/photos mbr=/dev/sdc",
            watcher->waitForLine("detach"));
}

TEST_F(Tools, WatchJsonLinesAndSighupRescan) {
    startService();
    auto watcher = startWatch({"--json"});
    // Nothing has changed since the start, so the ready line is still the last one. Its message is
    // the same sentence as in the plain output, with the quotes around the service's name escaped.
    EXPECT_EQ(
            "{\"event\":\"ready\",\"count\":2,\"message\":\"watching \\\"volume.manager\\\": 2 "
            "volumes; Ctrl-C stops\"}",
            watcher->lines().back());
    // The edit and the signal both make the service rescan; the volume is attached once. The
    // signal's rescan may run as late as during the second edit, so both edits replace the file
    // whole.
    replaceFile(std::string(kTwoVolumes) + kSdc1);
    mService->kill(SIGHUP);
    EXPECT_EQ(
            "{\"event\":\"attach\",\"volume\":{\"name\":\"sdc1\",\"uuid\":\"3333-CCCC\","
            "\"label\":\"PHOTOS\",\"format\":\"exfat\",\"accessPath\":\"/dev/sdc1\","
            "\"devicePath\":\"/dev/sdc1\",\"mountPath\":\"unknown\",\"mbrPath\":\"/dev/sdc\"}}",
            watcher->waitForLine("attach"));
    replaceFile(kTwoVolumes);
    EXPECT_NE("", watcher->waitForLine("\"detach\""));
    // Counted once the detach has arrived, so an extra attach caused by the signal's rescan,
    // printed anywhere before that, would be in lines() and make the total 2.
    int attaches = 0;
    for (const auto& line : watcher->lines()) attaches += contains(line, "\"attach\"");
    EXPECT_EQ(1, attaches) << joinLines(watcher->lines());
}

namespace {

// A service with one volume that reports an event from inside getVolumeCount, the call with which
// a watcher, registered already, begins to read the list: the event reaches the watcher while it
// waits for the count, before it has printed anything.
class EventWhileListedManager : public volume::test::FixedVolumeManager {
public:
    int getVolumeCount() override {
        // Sent before this call returns its count, which puts the event ahead of the reply the
        // watcher is waiting for. The two numbers come out as code=1 (mounted) and value=2.
        notifier->onEvent(1, 2);
        return 1;
    }
    android::sp<volume::VolumeItf> getVolume(unsigned int) override {
        android::String8 name("sdz1"), uuid("7777"), label("EARLY"), format("vfat"),
                path("/dev/sdz1"), mount("unknown"), mbr("/dev/sdz");
        // `path` is passed twice, once as the access path and once as the device path, so both
        // read /dev/sdz1 in the expected lines.
        return android::sp<volume::Volume>::make(name, uuid, label, format, path, path, mount, mbr);
    }
};

}  // namespace

// The lines of an event that came while the list was being read follow the ready line.
TEST_F(Tools, WatchPrintsAnEventThatCameDuringTheListAfterTheReadyLine) {
    const char kName[] = "volume.test.early";
    // The stub lives in this process, so binder threads have to run here to serve volumectl's
    // calls while the test's own thread waits in waitForLine.
    android::ProcessState::self()->startThreadPool();
    android::sp<volume::BnVolumeManager> stub =
            new volume::BnVolumeManager(new EventWhileListedManager());
    ASSERT_EQ(android::OK,
              android::defaultServiceManager()->addService(android::String16(kName), stub));
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> expected;  // the whole output up to the event
    } cases[] = {
            {{},
             {"volume sdz1 format=vfat label=EARLY uuid=7777 access=/dev/sdz1 device=/dev/sdz1 "
              "mount=unknown mbr=/dev/sdz",
              "watching \"volume.test.early\": 1 volumes; Ctrl-C stops",
              "event  code=1 (mounted) value=2"}},
            {{"--json"},
             {"{\"event\":\"volume\",\"volume\":{\"name\":\"sdz1\",\"uuid\":\"7777\","
              "\"label\":\"EARLY\",\"format\":\"vfat\",\"accessPath\":\"/dev/sdz1\","
              "\"devicePath\":\"/dev/sdz1\",\"mountPath\":\"unknown\",\"mbrPath\":\"/dev/sdz\"}}",
              "{\"event\":\"ready\",\"count\":1,\"message\":\"watching \\\"volume.test.early\\\": "
              "1 "
              "volumes; Ctrl-C stops\"}",
              "{\"event\":\"event\",\"code\":1,\"name\":\"mounted\",\"value\":2}"}},
    };
    for (const Case& test : cases) {
        std::vector<std::string> args = test.options;
        args.insert(args.end(), {"--service", kName, "watch"});
        auto watcher = startMerged("volumectl", args);
        // The event's line is the last one expected: once it is read, so is everything before it.
        ASSERT_NE("", watcher->waitForLine(test.expected.back())) << joinLines(watcher->lines());
        // The whole output is compared, not just the event's line: an event printed among the
        // volumes, or ahead of the ready line, would change the order and fail.
        EXPECT_EQ(joinLines(test.expected), joinLines(watcher->lines()));
        // SIGINT is what Ctrl-C sends. The watcher must end by itself with status 0 before the
        // next case starts a new one against the same stub.
        watcher->kill(SIGINT);
        EXPECT_NE("", watcher->waitForLine("stopped watching"));
        int status = watcher->wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

// shutdown returns once the service has stopped watching, so an edit made afterwards cannot be
// seen until startup, which returns with the list current.
TEST_F(Tools, ShutdownStopsWatchingAndStartupCatchesUp) {
    startService();
    auto watcher = startWatch();
    ASSERT_EQ(0, runCtl({"shutdown"}).exitStatus);
    EXPECT_TRUE(contains(runCtl({"dump", "watch"}).text(), "watch: stopped\n"));
    writeFile(std::string(kTwoVolumes) + kSdc1);
    // The third volume is already in the file, but the service still answers from the list it had
    // when it stopped watching.
    EXPECT_EQ("2\n", runCtl({"count"}).text());
    ASSERT_EQ(0, runCtl({"startup"}).exitStatus);
    EXPECT_EQ("3\n", runCtl({"count"}).text());
    // The watcher was started before the shutdown and is not started again, so its registration
    // must have lasted through shutdown and startup for this event to reach it.
    EXPECT_NE("", watcher->waitForLine("attach sdc1"));
    EXPECT_TRUE(contains(runCtl({"dump", "watch"}).text(), "watch: watching\n"));
}

TEST_F(Tools, KilledWatcherIsDroppedAndTheOtherKeepsReceiving) {
    startService();
    auto survivor = startWatch();
    auto victim = startWatch();
    // Both watchers must be registered before one is killed; otherwise the size of 1 further down
    // would prove nothing.
    Result registered = runCtl({"dump", "notifier"});
    EXPECT_TRUE(contains(registered.text(), "notifier size[2]\n")) << registered.text();

    // Taken before wait reaps the process. Since startMerged uses exec, this is volumectl's own
    // pid, the one the service names in its warning, and not that of a shell.
    pid_t victimPid = victim->pid();
    // SIGKILL cannot be caught, so the watcher has no chance to unregister: the service has to
    // learn of it from the death of the client.
    victim->kill(SIGKILL);
    victim->wait();
    std::string warning = "Application PID[" + std::to_string(victimPid) + "] die";
    // Also sets the order for what follows: the edit and the second dump come after the service
    // has handled the death, so the size they meet is already 1.
    EXPECT_NE("", mService->waitForLine(warning)) << "no death warning for " << victimPid;

    writeFile(std::string(kTwoVolumes) + kSdc1);
    EXPECT_NE("", survivor->waitForLine("attach sdc1"));
    Result after = runCtl({"dump", "notifier"});
    EXPECT_TRUE(contains(after.text(), "notifier size[1]\n")) << after.text();
    // The remaining entry must be the survivor's. The report puts a space between the closing
    // bracket and the newline, and the fragment has to include it.
    EXPECT_TRUE(contains(after.text(), "pid[" + std::to_string(survivor->pid()) + "] \n"))
            << after.text();
}

TEST_F(Tools, InterruptedWatchUnregistersAndExitsCleanly) {
    startService();
    auto watcher = startWatch();
    // Unlike a killed watcher, an interrupted one ends by its own code: it reports that it
    // stopped, exits with 0 and leaves no entry in the service's registry. The dump comes after
    // wait, when the process is gone.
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
    // The watcher is sent no signal. It ends because the service died, and with status 1, so a
    // script can tell this from a watch stopped by Ctrl-C, which gives 0.
    EXPECT_NE("", watcher->waitForLine("died"));
    status = watcher->wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status));
}

TEST_F(Tools, WithoutAServiceEveryCommandSaysSoAndExitsWithThree) {
    // startService is not called, so the registry directory is empty. watch is in the list as
    // well: it must fail like the others and not wait for a service to appear.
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
    // A volumed is running, but the default name is not published. The 3 shows that --service
    // replaces the default name and does not add a second one.
    EXPECT_EQ(3, runCtl({"count"}).exitStatus);
    Result result = runCtl({"--service", "volume.other", "count"});
    EXPECT_EQ(0, result.exitStatus);
    EXPECT_EQ("2\n", result.text());
}

TEST_F(Tools, ProbeReadsFileSystemsFromImageFiles) {
    if (system("command -v mkfs.ext4 >/dev/null") != 0) GTEST_SKIP() << "mkfs.ext4 missing";
    std::string image = mScratch + "/ext4.img";
    // -F lets mkfs.ext4 work on a regular file, and the size at the end makes it create one. The
    // label and the UUID are set by hand so that the probe's line can be compared exactly.
    ASSERT_EQ(0, system(("mkfs.ext4 -q -F -L probe-me -U 9c2a4b1e-0d3f-4e5a-8b6c-7d8e9f0a1b2c " +
                         image + " 4M")
                                .c_str()));
    Result result;
    // With --probe volumed looks at the given paths and exits, so no serving line is awaited. One
    // good path and one missing path show that a failure sets the exit status without holding back
    // the other path's result.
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

// ---- answers that say what is wrong ------------------------------------------------------------

namespace {

// Leaves a socket file at `path` with nothing listening on it, as a killed service does.
void leaveStaleSocket(const std::string& path) {
    // Binding creates the file, and closing the descriptor does not remove it. What stays is a
    // socket file that refuses connections.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // Strictly less, because the copy below takes the terminating NUL along: path.size() + 1 bytes
    // must fit in sun_path.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr));
    close(fd);
}

}  // namespace

TEST_F(Tools, UsageErrorsAreFoundBeforeTheServiceIsContacted) {
    // No service runs: every one of these must still be a usage error, not "not running".
    struct Case {
        std::vector<std::string> args;
        std::string problem;
    } cases[] = {
            {{"get"}, "volumectl: get needs an INDEX, a number from 0"},
            {{"get", "x"}, "volumectl: \"x\" is not an INDEX (a number from 0)"},
            {{"get", "-1"}, "volumectl: \"-1\" is not an INDEX (a number from 0)"},
            {{"get", "99999999999"},
             "volumectl: \"99999999999\" is not an INDEX (a number from 0)"},
            {{"get", "1", "2"}, "volumectl: get takes one INDEX"},
            {{"--service"}, "volumectl: --service needs a NAME"},
            {{"--service", "", "count"}, "volumectl: --service NAME may not be empty"},
            {{"count", "--service"}, "volumectl: --service needs a NAME"},
            {{"count", "--service", ""}, "volumectl: --service NAME may not be empty"},
            {{"list", "extra"}, "volumectl: list takes no arguments"},
    };
    // 99999999999 is above 4294967295, the largest 32-bit unsigned value, and must be refused, not
    // cut down to some valid index; -1 must not wrap round to a large one. --service is tried
    // before and after the command, since it is accepted in both places.
    for (const Case& test : cases) {
        Result result = runCtl(test.args);
        EXPECT_EQ(2, result.exitStatus) << result.text();
        // The problem, one line of usage and a pointer to --help: never the whole help.
        ASSERT_EQ(3u, result.lines.size()) << result.text();
        EXPECT_EQ(test.problem, result.lines[0]);
        EXPECT_EQ(0u, result.lines[1].rfind("usage: volumectl", 0)) << result.text();
        EXPECT_EQ("(volumectl --help lists every command)", result.lines[2]);
    }
    // The usage line belongs to the command that was misused: for get it shows the INDEX argument.
    EXPECT_EQ("usage: volumectl [--json] [--service NAME] get INDEX", runCtl({"get"}).lines[1]);
}

TEST_F(Tools, FailedLookupsSayWhyNameTheDirectoryAndExitWithTheirOwnStatus) {
    const std::string& dir = mServiceDir.path();
    Result missing = runCtl({"count"});
    EXPECT_EQ(3, missing.exitStatus);
    EXPECT_EQ(
            "volumectl: the volume service \"volume.manager\" is not running: nothing is "
            "published under that name in " +
                    dir + " ($BINDER_SOCKET_DIR); start volumed first\n",
            missing.text());

    // Connecting to this socket is refused, which tells a service that died from one that was
    // never started: the status becomes 4 instead of 3, and the message names the socket.
    leaveStaleSocket(dir + "/volume.manager");
    Result stale = runCtl({"count"});
    EXPECT_EQ(4, stale.exitStatus) << stale.text();
    EXPECT_TRUE(contains(stale.text(), "does not answer: its socket " + dir +
                                               "/volume.manager is there but nothing accepts"))
            << stale.text();
    // volumed replaces the stale socket, and the same command then works.
    startService();
    EXPECT_EQ("2\n", runCtl({"count"}).text());
}

// Something listens under the name but does not speak the protocol: not "not running" (the
// platform's lookup gives up after its own bounded wait).
TEST_F(Tools, ListenerThatDoesNotAnswerTheLookupIsReportedAsSuch) {
    std::string path = mServiceDir.path() + "/volume.manager";
    int fd = listenRaw(path, 8);  // connections wait in the backlog, never accepted
    ASSERT_GE(fd, 0);
    auto process = startMerged("volumectl", {"count"});
    Result result;
    // A longer wait than a usual command gets: volumectl has to sit through the lookup's own time
    // limit before it can report anything.
    result.lines = process->drain(std::chrono::seconds(30));
    int status = process->wait(std::chrono::seconds(30));
    // The listener stays open until volumectl has ended. Closed any earlier, it would leave a
    // stale socket, which is a different case with a different status.
    close(fd);
    ASSERT_TRUE(WIFEXITED(status)) << result.text();
    EXPECT_EQ(1, WEXITSTATUS(status)) << result.text();
    EXPECT_TRUE(contains(result.text(),
                         "volumectl: the volume service \"volume.manager\" accepts "
                         "connections at " +
                                 path + " but did not answer the lookup"))
            << result.text();
}

// A listener whose queue of connections is full (a stopped service with clients waiting) holds
// up neither the lookup nor the diagnosis that follows it.
TEST_F(Tools, ListenerWithAFullQueueOfConnectionsIsReportedWithoutWaiting) {
    if (overKernelDriver()) GTEST_SKIP() << "over the binder driver there is no registry directory";
    std::string path = mServiceDir.path() + "/volume.manager";
    // The smallest backlog, so that few connections are needed to fill the queue.
    int fd = listenRaw(path, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Queue connections until the next would wait: the queue is full.
    std::vector<int> queued;
    for (;;) {
        // SOCK_NONBLOCK makes connect fail with EAGAIN once the queue is full; a blocking socket
        // would wait there, since nothing ever accepts.
        int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(client, 0);
        if (connect(client, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
            ASSERT_EQ(EAGAIN, errno);
            close(client);
            break;
        }
        queued.push_back(client);
        // Bounds the loop: should the queue never report that it is full, the test fails here
        // after 256 connections instead of using up descriptors.
        ASSERT_LT(queued.size(), 256u);
    }
    // The queued sockets are still open at this point and are closed only after the process has
    // ended, so volumectl meets a full queue for as long as it runs.
    auto process = startMerged("volumectl", {"count"});
    Result result;
    result.lines = process->drain(std::chrono::seconds(30));
    int status = process->wait(std::chrono::seconds(30));
    for (int client : queued) close(client);
    close(fd);
    ASSERT_TRUE(WIFEXITED(status)) << result.text();
    // The same status as for a stale socket, since in both cases the socket is there but the
    // service does not answer; the message tells the two apart.
    EXPECT_EQ(4, WEXITSTATUS(status)) << result.text();
    EXPECT_TRUE(contains(result.text(), "does not answer: its socket " + path +
                                                " is there but takes no more connections"))
            << result.text();
}

// The per-user default directories must be private: each way of breaking that is named.
TEST_F(Tools, RefusedRegistryDirectoryIsExplainedByBothTools) {
    if (overKernelDriver()) GTEST_SKIP() << "over the binder driver there is no registry directory";
    std::string runtime = mScratch + "/runtime";
    std::string registry = runtime + "/binder";
    std::string elsewhere = mScratch + "/elsewhere";
    ASSERT_EQ(0, mkdir(runtime.c_str(), 0700));
    // The link's target is itself a private directory, so the refusal in that case can only be
    // about the link and not about what it leads to.
    ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0700));
    // The umask may take bits away from mkdir's mode, so the cases that need wider permissions set
    // them afterwards with chmod, which the umask does not affect.
    auto privateDir = [&] { return mkdir(registry.c_str(), 0700) == 0; };
    struct Case {
        const char* what;
        std::function<bool()> make;  // false when it could not be made
        std::string problem;
        bool needsRoot;
    } cases[] = {
            {"world-writable", [&] { return privateDir() && chmod(registry.c_str(), 0777) == 0; },
             "is world-writable (mode 0777)", false},
            {"group-writable", [&] { return privateDir() && chmod(registry.c_str(), 0770) == 0; },
             "is group-writable (mode 0770)", false},
            {"a link", [&] { return symlink(elsewhere.c_str(), registry.c_str()) == 0; },
             "is a symbolic link", false},
            {"another user's",
             [&] { return privateDir() && chown(registry.c_str(), 65534, 65534) == 0; },
             "belongs to ", true},
    };
    // BINDER_SOCKET_DIR is set by the fixture and takes precedence over XDG_RUNTIME_DIR, so it has
    // to be removed for the directory under test to be used at all.
    std::vector<std::string> env = {"-u", "BINDER_SOCKET_DIR", "XDG_RUNTIME_DIR=" + runtime};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        // Giving a directory to another user needs root. Without it this one case is left out and
        // the others still run.
        if (test.needsRoot && geteuid() != 0) continue;
        // Removes an empty directory or the link itself, not the link's target, so that `make`
        // starts with nothing at this path.
        fs::remove(registry);
        ASSERT_TRUE(test.make());
        std::string refused =
                "the registry directory " + registry + " ($XDG_RUNTIME_DIR/binder) " + test.problem;
        Result client = runWithEnv("volumectl", env, {"count"});
        EXPECT_EQ(5, client.exitStatus) << client.text();
        EXPECT_TRUE(contains(client.text(), "volumectl: " + refused)) << client.text();
        EXPECT_TRUE(contains(client.text(), "chmod 700")) << client.text();
        // volumed must exit here instead of serving: runWithEnv waits for the end of the process,
        // so a service that went on running would exceed the bound and give -1.
        Result service = runWithEnv("volumed", env, {"--simulate", mFile});
        EXPECT_EQ(1, service.exitStatus) << service.text();
        EXPECT_TRUE(
                contains(service.text(), "volumed: cannot publish \"volume.manager\": " + refused))
                << service.text();
        fs::remove(registry);
    }
}

// A service started as another user, without the client's environment, publishes in that user's
// default directory; the client is told where it is instead of "not running".
TEST_F(Tools, ServiceOfAnotherUserInAnotherDirectoryIsFound) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the service as another user";
    if (overKernelDriver()) {
        GTEST_SKIP() << "over the binder driver every user's services share the device's "
                        "servicemanager: there is no other directory to find";
    }
    const uid_t nobody = 65534;
    std::string theirs = "/tmp/binder-" + std::to_string(nobody);
    // Remembered so that the cleanup at the end removes the directory only if it was not there
    // before this test.
    bool existed = fs::exists(theirs);
    // mkdtemp makes the directory with mode 0700, which would keep the other user from reaching
    // the simulation file inside it. The directory is opened for passage and the file for reading.
    ASSERT_EQ(0, chmod(mScratch.c_str(), 0755));
    ASSERT_EQ(0, chmod(mFile.c_str(), 0644));
    std::vector<std::string> asNobody = {"-u",
                                         "BINDER_SOCKET_DIR",
                                         "-u",
                                         "XDG_RUNTIME_DIR",
                                         "/usr/bin/setpriv",
                                         "--reuid=65534",
                                         "--regid=65534",
                                         "--clear-groups"};
    // setpriv runs the program named after it; env runs setpriv.
    std::vector<std::string> shellArgs = {"-c", "exec /usr/bin/env \"$@\" 2>&1", "sh"};
    shellArgs.insert(shellArgs.end(), asNobody.begin(), asNobody.end());
    // A name of its own: other tests, running at the same time, look for "volume.manager" and
    // would find this service in its directory.
    const std::string name = "volume.other-user-" + std::to_string(getpid());
    shellArgs.insert(shellArgs.end(), {binPath("volumed"), "--simulate", mFile, "--service", name});
    auto service = std::make_unique<TestProcess>("/bin/sh", shellArgs);
    ASSERT_NE("", service->waitForLine("volumed: serving")) << "volumed did not start as nobody";

    // The client keeps the fixture's BINDER_SOCKET_DIR, where this name is not published. Status 6
    // stands for a service found in another directory, as against 3 for one that is not found.
    Result result = runCtl({"--service", name, "count"});
    EXPECT_EQ(6, result.exitStatus) << result.text();
    EXPECT_TRUE(contains(result.text(), "is not published in " + mServiceDir.path() +
                                                ", the registry directory in use "
                                                "($BINDER_SOCKET_DIR), but in " +
                                                theirs))
            << result.text();
    // The answer also holds the setting that would lead the client to the service.
    EXPECT_TRUE(contains(result.text(), "BINDER_SOCKET_DIR=" + theirs)) << result.text();

    service->kill(SIGTERM);
    EXPECT_NE("", service->waitForLine("volumed: stopped"));
    service->wait();
    if (!existed) fs::remove_all(theirs);
}

TEST_F(Tools, VolumedExplainsWhyItCannotPublish) {
    startService();
    // The empty list leaves the environment as it is, so the second volumed uses the same registry
    // directory and meets the name the first one holds. It must exit and not take the name over.
    Result second = runWithEnv("volumed", {}, {"--simulate", mFile});
    EXPECT_EQ(1, second.exitStatus) << second.text();
    // Over the binder driver the servicemanager refuses the name, and no socket names its holder.
    const std::string refusal =
            overKernelDriver()
                    ? std::string(
                              "volumed: cannot publish \"volume.manager\": it is already "
                              "published")
                    : "volumed: cannot publish \"volume.manager\": it is already published by "
                      "process " +
                              std::to_string(mService->pid()) + " in " + mServiceDir.path();
    EXPECT_TRUE(contains(second.text(), refusal)) << second.text();
    struct Case {
        std::string name;
        std::string problem;
    } names[] = {
            {"a/b", "volumed: the service name may not contain '/'"},
            {".hidden", "volumed: the service name may not start with '.'"},
            {"", "volumed: the service name may not be empty"},
            {std::string(97, 'n'), "volumed: the service name may not be longer than 96 bytes"},
    };
    // A bad name is a usage error with status 2, not a failed publication with status 1. The limit
    // is 96 bytes, so 97 is the shortest name that is too long.
    for (const Case& test : names) {
        Result result = runWithEnv("volumed", {}, {"--service", test.name, "--simulate", mFile});
        EXPECT_EQ(2, result.exitStatus) << result.text();
        ASSERT_FALSE(result.lines.empty());
        EXPECT_EQ(test.problem, result.lines[0]);
    }
}

// Whatever is put at the simulation path, a scan never waits on it and never reads more than the
// limit: a FIFO (opening one for reading would wait for a writer), a directory, a file larger
// than 1 MiB. The service serves no volumes, says why, and stops on SIGTERM as usual.
TEST_F(Tools, ASimulationPathThatIsNoSmallRegularFileMeansNoVolumesAndNothingHangs) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, as the lambdas capture nothing. They return void,
        // which the ASSERT macros inside them require.
        void (*make)(const std::string& path);
        const char* warning;
    };
    const Case cases[] = {
            {"a FIFO", [](const std::string& path) { ASSERT_EQ(0, mkfifo(path.c_str(), 0600)); },
             "not a regular file"},
            {"a directory",
             [](const std::string& path) { ASSERT_TRUE(fs::create_directory(path)); },
             "not a regular file"},
            {"a file over 1 MiB",
             [](const std::string& path) {
                 std::ofstream out(path, std::ios::trunc);
                 // A line is 1 + 1023 + 1 = 1025 bytes, and the loop writes 1025 of them: 1050625
                 // bytes, just over the limit of 1048576. The volume added after them would make
                 // the count 1 if the file were read in spite of its size.
                 const std::string comment = "#" + std::string(1023, 'x') + "\n";
                 for (int i = 0; i <= 1024; ++i) out << comment;
                 out << "sda1 uuid=1111-AAAA\n";
             },
             "larger than 1048576 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all, because what lies here may be the regular file from SetUp, a FIFO or a
        // directory left by the case before.
        fs::remove_all(mFile);
        c.make(mFile);
        startService();  // the first scan, and its warning, come before the serving line
        EXPECT_TRUE(contains(joinLines(mService->lines()), c.warning))
                << joinLines(mService->lines());
        Result count = runCtl({"count"});
        EXPECT_EQ(0, count.exitStatus) << count.text();
        EXPECT_EQ(std::vector<std::string>{"0"}, count.lines);
        mService->kill(SIGTERM);
        EXPECT_NE("", mService->waitForLine("volumed: stopped"));
        const int status = mService->wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        mService.reset();
    }
    // An empty file name is rejected as a usage error, with status 2, before anything is served;
    // an unsuitable path, as above, still gives a running service with no volumes.
    Result empty = runWithEnv("volumed", {}, {"--simulate", ""});
    EXPECT_EQ(2, empty.exitStatus) << empty.text();
    ASSERT_FALSE(empty.lines.empty());
    EXPECT_EQ("volumed: --simulate needs a file name", empty.lines[0]);
}

TEST_F(Tools, HelpShowsTheRegistryFallbacksAndTheDirectoryInUse) {
    for (const char* program : {"volumectl", "volumed", "binder-dump"}) {
        SCOPED_TRACE(program);
        // The environment is left alone here, so the fixture's BINDER_SOCKET_DIR is the one
        // reported as in use.
        Result help = runWithEnv(program, {}, {"--help"});
        EXPECT_EQ(0, help.exitStatus) << help.text();
        EXPECT_TRUE(contains(help.text(),
                             "$BINDER_SOCKET_DIR, else $XDG_RUNTIME_DIR/binder,\n"
                             "else /tmp/binder-<uid>; in use now: " +
                                     mServiceDir.path() + " ($BINDER_SOCKET_DIR)\n"))
                << help.text();
        // With both variables removed the last fallback applies. The programs run under the same
        // user as this test, so getuid() gives the number in the directory's name.
        Result fallback = runWithEnv(program, {"-u", "BINDER_SOCKET_DIR", "-u", "XDG_RUNTIME_DIR"},
                                     {"--help"});
        EXPECT_TRUE(contains(
                fallback.text(),
                "in use now: /tmp/binder-" + std::to_string(getuid()) + " (/tmp/binder-<uid>)\n"))
                << fallback.text();
    }
}

TEST_F(Tools, DumpWithAnUnknownArgumentSaysSo) {
    startService();
    Result result = runCtl({"dump", "bogus"});
    // Status 0, unlike a misspelt command: volumectl hands the argument on, and the explanation
    // arrives as the service's report, under the usual heading.
    EXPECT_EQ(0, result.exitStatus);
    EXPECT_EQ(
            "-[volume.VolumeManager]-\nunknown dump argument \"bogus\"\n"
            "dump arguments: (none) everything; watch; volumes; notifier (the client "
            "registry); help\n",
            result.text());
}

// Volume texts are bytes: JSON output stays valid UTF-8 whatever they hold.
TEST_F(Tools, JsonReplacesEveryByteOutsideWellFormedUtf8) {
    // Each byte that belongs to no well-formed sequence is replaced by its own U+FFFD (ef bf bd):
    // the two bytes of a truncated e2 82 give two of them, and a surrogate's three bytes give
    // three. Well-formed text of two, three and four bytes passes unchanged.
    struct Case {
        const char* what;
        std::string label;
        std::string json;
    } cases[] = {
            {"well-formed", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x92\xbe",
             "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x92\xbe"},
            {"latin-1", "caf\xe9", "caf\xef\xbf\xbd"},
            {"stray continuation", "a\x80z", "a\xef\xbf\xbdz"},
            {"overlong slash", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
            {"surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
            {"above U+10FFFF", "\xf4\x90\x80\x80",
             "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
            {"truncated at the end", "x\xe2\x82", "x\xef\xbf\xbd\xef\xbf\xbd"},
            {"0xff", "\xff", "\xef\xbf\xbd"},
    };
    std::string file;
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Volumes keep the order of their lines, so the volume at index i carries the label of
        // case i, and the loop below can ask for it by that number.
        file += "v" + std::to_string(i) + " label=\"" + cases[i].label + "\"\n";
    }
    writeFile(file);
    startService();
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        Result result = runCtl({"--json", "get", std::to_string(i)});
        EXPECT_EQ(0, result.exitStatus);
        EXPECT_TRUE(contains(result.text(), "\"label\":\"" + cases[i].json + "\","))
                << result.text();
    }
}

TEST_F(Tools, SimulationFileLinesThatCannotBeReadAreSkippedWithTheirLineNumbers) {
    // Lines are numbered from 1, so the three bad ones are 2, 3 and 4. The good line after them
    // shows that a bad line is skipped alone and the rest of the file is still read.
    writeFile(
            "sda1 label=GOOD\n"
            "bad\x01name label=X\n"
            "\"\" label=EMPTY\n"
            "sdb1 label=ONE label=TWO\n"
            "sdc1 label=ALSO-GOOD\n");
    startService();  // the file is read before "serving" is printed
    const std::string log = joinLines(mService->lines());
    const std::string file = mFile + ": ";
    for (const std::string& warning : {
                 file + "line 2: the name contains the control character 0x01 (line skipped)",
                 file + "line 3: the name is empty (line skipped)",
                 file + "line 4: the field \"label\" is given twice (line skipped)",
         }) {
        EXPECT_TRUE(contains(log, warning)) << log;
    }
    Result list = runCtl({"--json", "list"});
    EXPECT_TRUE(contains(list.text(), "{\"count\":2,")) << list.text();
    EXPECT_TRUE(contains(list.text(), "\"ALSO-GOOD\"")) << list.text();
}

// The watched directory is removed (the file goes with it) and made again: the dump says the
// file is no longer watched, and SIGHUP watches it again.
TEST_F(Tools, RemovedAndRecreatedDirectoryIsWatchedAgainAfterSighup) {
    std::string dir = mScratch + "/sim";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    // Points the fixture at a file in a directory of its own before startService reads mFile. That
    // directory can then be removed while mScratch stays for TearDown.
    mFile = dir + "/volumes";
    writeFile(kTwoVolumes);
    startService();
    auto watcher = startWatch();
    fs::remove_all(dir);
    EXPECT_NE("", watcher->waitForLine("detach sdb1"));
    // Polls, because the detach event does not promise that the dump already describes the watch
    // as lost.
    EXPECT_TRUE(volume::test::eventually([&] {
        return contains(runCtl({"dump", "watch"}).text(),
                        "source: simulation file " + mFile +
                                " (not watched: its directory was removed; SIGHUP watches it "
                                "again)\n");
    })) << runCtl({"dump", "watch"}).text();

    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    // Written while the service watches nothing, so this edit goes unseen by itself. The file must
    // be complete before the signal, whose rescan finds both volumes again.
    writeFile(kTwoVolumes);
    mService->kill(SIGHUP);
    EXPECT_NE("", watcher->waitForLine("attach sdb1"));
    EXPECT_TRUE(contains(runCtl({"dump", "watch"}).text(),
                         "source: simulation file " + mFile + " (watched)\n"));
    // Watched for real: an edit alone is seen, with no signal.
    writeFile(std::string(kTwoVolumes) + kSdc1);
    EXPECT_NE("", watcher->waitForLine("attach sdc1"));
}
