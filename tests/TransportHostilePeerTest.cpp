// Hostile peers against a service in another process: clients that do not read, that stop, that
// hold connections open without a word, that send descriptors or headers without the rest, that
// fork, or that try to stand in for the service. In each case the service goes on serving an
// honest client within a bound, and its descriptors, threads and memory come back near where
// they were. Deadlines are made short through the environment of the service.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <gtest/gtest.h>
#include <utils/String8.h>
#include <volume/IVolumeManager.h>

#include "DumpReport.h"
#include "LogCapture.h"
#include "RawPeer.h"
#include "RpcFrames.h"
#include "TestProcess.h"
#include "WireBytes.h"
#include "helpers/rpc_codes.h"

using namespace android;
using namespace android::rpc;
using namespace std::chrono_literals;
using volume::test::binPath;
using volume::test::bytesOf;
using volume::test::callFrame;
using volume::test::connectRaw;
using volume::test::cpuMillisOf;
using volume::test::dribbleUntilDropped;
using volume::test::droppedByPeer;
using volume::test::eventually;
using volume::test::fdCountOf;
using volume::test::frameBytes;
using volume::test::LogCapture;
using volume::test::putFlatType;
using volume::test::residentKbOf;
using volume::test::sayHello;
using volume::test::ScopedServiceDir;
using volume::test::sendAll;
using volume::test::sendAllFromChild;
using volume::test::sendWithFds;
using volume::test::TestProcess;
using volume::test::threadCountOf;

namespace {

constexpr const char* kName = "rpc.hostile";
constexpr const char* kPoolThreads = "4";
// The service's own threads: its pool, the main thread that joins it, and no more.
constexpr size_t kMostServiceThreads = 6;
constexpr size_t kMemorySlackKb = 16 * 1024;
constexpr auto kServedWithin = 5s;

// Short deadlines, so that each case ends in well under a second once the fault is mended.
const std::vector<std::string> kShortDeadlines = {
        "BINDER_WRITE_TIMEOUT_MS=300", "BINDER_CALLBACK_TIMEOUT_MS=300",
        "BINDER_HELLO_TIMEOUT_MS=300", "BINDER_FRAME_TIMEOUT_MS=300",
        "BINDER_EXIT_TIMEOUT_MS=1000",
};

// `env` with the settings of `more` on top: one of the same name replaces it (the first of two
// would be the one the service reads).
std::vector<std::string> withEnv(std::vector<std::string> env,
                                 const std::vector<std::string>& more) {
    for (const std::string& setting : more) {
        const std::string name = setting.substr(0, setting.find('=') + 1);
        env.erase(std::remove_if(env.begin(), env.end(),
                                 [&](const std::string& e) { return e.rfind(name, 0) == 0; }),
                  env.end());
        env.push_back(setting);
    }
    return env;
}

uint64_t freshToken() {
    static uint64_t sNext = 0x4057110000000000ull + (static_cast<uint64_t>(getpid()) << 16);
    return ++sNext;
}

// The int32 at `offset` of a reply body.
int32_t int32At(const std::vector<uint8_t>& body, size_t offset) {
    int32_t value = 0;
    if (body.size() >= offset + sizeof value) memcpy(&value, body.data() + offset, sizeof value);
    return value;
}

// The first int32 of the service's reply to a call of `code` (no data) sent on the raw session
// `fd`, or -1 when no reply comes.
int32_t firstInt32Answer(int fd, uint32_t code) {
    const std::vector<uint8_t> call = callFrame(code, {});
    if (!sendAll(fd, call.data(), call.size())) return -1;
    FrameHeader reply;
    std::vector<uint8_t> body;
    if (!volume::test::readFrame(fd, &reply, &body)) return -1;
    return int32At(body, 0);
}

// The calling pid the service reports for a kIdentity call sent on the raw session `fd`.
pid_t identitySeenOn(int fd) {
    return firstInt32Answer(fd, rpc_test::kIdentity);
}

// True when `process` has printed, or prints within `timeout`, a line containing `needle`,
// whether or not an earlier wait has already read past it.
bool printed(TestProcess& process, const std::string& needle, std::chrono::milliseconds timeout) {
    for (const std::string& line : process.lines()) {
        if (line.find(needle) != std::string::npos) return true;
    }
    return !process.waitForLine(needle, timeout).empty();
}

class HostilePeerTest : public testing::Test {
protected:
    // SIGPIPE keeps its default here (the helpers inherit it); raw writes use sendAll.
    static void SetUpTestSuite() {
        // Under AddressSanitizer freed memory waits in a quarantine; a small one keeps the
        // helpers' resident size meaningful (children inherit the setting).
        std::string asan = getenv("ASAN_OPTIONS") != nullptr ? getenv("ASAN_OPTIONS") : "";
        setenv("ASAN_OPTIONS", (asan + ":quarantine_size_mb=4").c_str(), 1);
        ProcessState::self()->startThreadPool();
    }

    void TearDown() override {
        for (int fd : mRaw) close(fd);
        if (mServiceLog >= 0) {
            // What the service logged still reaches the test's output (sanitizer reports too).
            mService.reset();
            const std::string log = serviceLog();
            (void)!write(STDERR_FILENO, log.data(), log.size());
            close(mServiceLog);
        }
    }

    // startService(env) with the service's standard error (its log) kept for serviceLog().
    void startLoggedService(const std::vector<std::string>& env = {}) {
        mServiceLog = memfd_create("service-log", MFD_CLOEXEC);
        ASSERT_GE(mServiceLog, 0);
        const int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        ASSERT_GE(saved, 0);
        dup2(mServiceLog, STDERR_FILENO);  // the service inherits it
        startService(env);
        dup2(saved, STDERR_FILENO);
        close(saved);
    }
    // Everything the service started by startLoggedService() has logged so far.
    std::string serviceLog() const {
        std::string log;
        char buffer[4096];
        ssize_t n;
        for (off_t at = 0; (n = pread(mServiceLog, buffer, sizeof buffer, at)) > 0; at += n) {
            log.append(buffer, static_cast<size_t>(n));
        }
        return log;
    }

    // Starts the rpc_service helper with the short deadlines (and `env` on top), optionally
    // through `wrapper` (a program that execs the service, keeping its pid) and with `options`
    // of its own, and records its resources once it serves.
    void startService(const std::vector<std::string>& env = {},
                      const std::vector<std::string>& wrapper = {},
                      const std::vector<std::string>& options = {}) {
        std::vector<std::string> args = wrapper;
        if (!wrapper.empty()) args.push_back(binPath("rpc_service"));
        args.insert(args.end(), {kName, "--threads", kPoolThreads});
        args.insert(args.end(), options.begin(), options.end());
        const std::string program = wrapper.empty() ? "rpc_service" : args.front();
        if (!wrapper.empty()) args.erase(args.begin());
        mService = std::make_unique<TestProcess>(program, args, withEnv(kShortDeadlines, env));
        ASSERT_FALSE(mService->waitForLine("READY").empty());
        ASSERT_TRUE(honestClientServed());
        mBaseFds = fdCountOf(mService->pid());
        mBaseRssKb = residentKbOf(mService->pid());
    }

    // A raw connection (to the service published as `name`) that the fixture closes at the end.
    int raw(const std::string& name = kName) {
        int fd = connectRaw(mDir.path() + "/" + name);
        EXPECT_GE(fd, 0);
        if (fd >= 0) mRaw.push_back(fd);
        return fd;
    }
    // A raw connection that has opened a session; its token in *token.
    int rawSession(uint64_t* token = nullptr) {
        const uint64_t fresh = freshToken();
        int fd = raw();
        EXPECT_TRUE(sayHello(fd, fresh, ChannelRole::kNewSession));
        if (token != nullptr) *token = fresh;
        return fd;
    }
    void closeRaw() {
        for (int fd : mRaw) close(fd);
        mRaw.clear();
    }

    // An honest client process is answered (a few checked calls) within the bound.
    testing::AssertionResult honestClientServed(std::chrono::milliseconds bound = kServedWithin) {
        TestProcess client("rpc_client", {kName, "3"});
        if (client.waitForLine("DONE", bound).empty()) {
            return testing::AssertionFailure()
                   << "an honest client was not served within " << bound.count() << " ms";
        }
        return testing::AssertionSuccess();
    }

    void expectResourcesBackNearBaseline() {
        const pid_t pid = mService->pid();
        EXPECT_TRUE(eventually([&] { return fdCountOf(pid) <= mBaseFds; }, 5s))
                << fdCountOf(pid) << " descriptors open, " << mBaseFds << " before";
        EXPECT_LE(threadCountOf(pid), kMostServiceThreads);
        EXPECT_LE(residentKbOf(pid), mBaseRssKb + kMemorySlackKb)
                << "resident " << residentKbOf(pid) << " KiB, " << mBaseRssKb << " before";
        EXPECT_TRUE(mService->running());
    }

    ScopedServiceDir mDir;
    std::unique_ptr<TestProcess> mService;
    std::vector<int> mRaw;
    size_t mBaseFds = 0;
    size_t mBaseRssKb = 0;
    int mServiceLog = -1;
};

TEST_F(HostilePeerTest, AClientThatNeverReadsItsRepliesCannotHoldTheBinderThreads) {
    startService();
    uint64_t token;
    std::vector<int> channels = {rawSession(&token)};
    for (int i = 0; i < 7; ++i) {
        int fd = raw();
        ASSERT_TRUE(sayHello(fd, token, ChannelRole::kJoinForward));
        channels.push_back(fd);
    }
    // Echo calls whose replies are far larger than a socket holds, never read: every binder
    // thread that answers one is left writing to a peer that does not read.
    Parcel request;
    request.writeString8(String8(std::string(900 * 1024, 'x').c_str()));
    const std::vector<uint8_t> call = callFrame(rpc_test::kEcho, bytesOf(request));
    for (int fd : channels) {
        struct timeval tv = {1, 0};  // this side never waits long for a service that is stuck
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        (void)sendAll(fd, call.data(), call.size());
    }
    EXPECT_TRUE(honestClientServed());
    EXPECT_TRUE(droppedByPeer(channels.front(), 5s)) << "the session that never read stays";
    closeRaw();
    expectResourcesBackNearBaseline();
}

TEST_F(HostilePeerTest, ADumpIntoAPipeWithoutReaderDoesNotKillTheService) {
    startService();  // the service does not ignore SIGPIPE
    sp<IBinder> service = defaultServiceManager()->getService(String16(kName));
    ASSERT_NE(service, nullptr);
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    close(pipeFds[0]);
    Vector<String16> args;
    args.push_back(String16("all"));
    (void)service->dump(pipeFds[1], args);  // its status is the service's business
    close(pipeFds[1]);
    service.clear();  // this process's own session goes with it
    EXPECT_TRUE(honestClientServed());
    EXPECT_TRUE(mService->running()) << "status " << mService->wait(0ms);
    expectResourcesBackNearBaseline();
}

TEST_F(HostilePeerTest, AStoppedClientNeitherStallsEventsForOthersNorKeepsItsRegistration) {
    constexpr const char* kEvents = "events.hostile";
    TestProcess service("event_service", {kEvents}, kShortDeadlines);
    ASSERT_FALSE(service.waitForLine("ready").empty());
    TestProcess honest("manager_client", {kEvents, "add"});
    ASSERT_FALSE(honest.waitForLine("add 0").empty());
    TestProcess stuck("manager_client", {kEvents, "add"});
    ASSERT_FALSE(stuck.waitForLine("add 0").empty());
    stuck.kill(SIGSTOP);

    sp<IBinder> binder = defaultServiceManager()->getService(String16(kEvents));
    sp<volume::IVolumeManager> manager = volume::IVolumeManager::asInterface(binder);
    ASSERT_NE(manager, nullptr);
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        ASSERT_EQ(manager->startup(), 0);
        EXPECT_FALSE(honest.waitForLine("event 42 " + std::to_string(n), 3s).empty());
        EXPECT_FALSE(service.waitForLine("fanout " + std::to_string(n), 3s).empty());
    }
    // Dropped as broken, the stopped client's registration ended by the death path.
    const std::string died = "Application PID[" + std::to_string(stuck.pid()) + "] die";
    EXPECT_TRUE(printed(service, died, 3s));
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    ASSERT_EQ(binder->dump(pipeFds[1], volume::test::argsOf({"notifier"})), NO_ERROR);
    close(pipeFds[1]);
    const std::string report = volume::test::readAll(pipeFds[0]);
    close(pipeFds[0]);
    EXPECT_NE(report.find("notifier size[1]"), std::string::npos) << report;
    EXPECT_NE(report.find("pid[" + std::to_string(honest.pid()) + "]"), std::string::npos)
            << report;
    EXPECT_LE(threadCountOf(service.pid()), 17u);
}

// A directory or a server that another user controls is refused as such (a status of its own
// and a log line), never taken for the service. Needs root to act as that other user.
TEST_F(HostilePeerTest, ALookupRefusesADirectoryOrServerThatAnotherUserControls) {
    if (getuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
    constexpr uid_t kOther = 65534;
    struct Case {
        const char* name;
        bool defaultDirectory;  // the per-user default ($XDG_RUNTIME_DIR/binder), else explicit
        uid_t owner;
        mode_t mode;
        const char* logged;
    };
    const Case cases[] = {
            {"another user made the default directory, open to all", true, kOther, 0777,
             "refusing the service directory"},
            {"another user answers in a shared directory", false, 0, 01777,
             "refusing the service at"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char base[] = "/tmp/volume-hostile-XXXXXX";
        ASSERT_NE(mkdtemp(base), nullptr);
        ASSERT_EQ(chmod(base, 0755), 0);
        const std::string dir = std::string(base) + (c.defaultDirectory ? "/binder" : "/shared");
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(chown(dir.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
        // The impostor: another user's process answering hellos at the service's name.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const std::string path = dir + "/volume.fake";
        pid_t impostor = fork();
        ASSERT_GE(impostor, 0);
        if (impostor == 0) {
            if (setgid(kOther) != 0 || setuid(kOther) != 0) _exit(1);
            int listener = socket(AF_UNIX, SOCK_STREAM, 0);
            struct sockaddr_un addr = {};
            addr.sun_family = AF_UNIX;
            strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
            if (bind(listener, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
                chmod(path.c_str(), 0666) != 0 || listen(listener, 16) != 0) {
                _exit(1);
            }
            (void)!write(ready[1], "r", 1);
            for (;;) {
                int fd = accept(listener, nullptr, nullptr);
                FrameHeader hello;
                if (fd < 0 || read(fd, &hello, sizeof hello) != sizeof hello) continue;
                FrameHeader ack = makeHeader(FrameType::kHelloAck, 0, 0, 0);
                (void)sendAll(fd, &ack, sizeof ack);  // kept open: a live fake service
            }
        }
        close(ready[1]);
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);

        const std::string savedDir = getenv("BINDER_SOCKET_DIR");
        if (c.defaultDirectory) {
            unsetenv("BINDER_SOCKET_DIR");
            setenv("XDG_RUNTIME_DIR", base, 1);
        } else {
            setenv("BINDER_SOCKET_DIR", dir.c_str(), 1);
        }
        {
            LogCapture log;
            sp<IBinder> found;
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(defaultServiceManager()->lookupService(String16("volume.fake"), true, &found),
                      PERMISSION_DENIED);
            EXPECT_EQ(found, nullptr);
            EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "a refusal is final";
            EXPECT_TRUE(log.contains(c.logged));
        }
        setenv("BINDER_SOCKET_DIR", savedDir.c_str(), 1);
        kill(impostor, SIGKILL);
        waitpid(impostor, nullptr, 0);
        std::error_code ignored;
        std::filesystem::remove_all(base, ignored);
    }
}

TEST_F(HostilePeerTest, DescriptorsAFrameDoesNotDeclareAreClosed) {
    startService();
    int fd = rawSession();
    const std::vector<uint8_t> ping = callFrame(IBinder::PING_TRANSACTION, {});
    ASSERT_TRUE(sendWithFds(fd, ping, 200));
    for (int i = 0; i < 4; ++i) (void)sendWithFds(fd, ping, 200);
    // Measured while the connection is still open on this side.
    EXPECT_TRUE(eventually([&] { return fdCountOf(mService->pid()) <= mBaseFds; }, 5s))
            << fdCountOf(mService->pid()) << " descriptors open, " << mBaseFds << " before";
    EXPECT_TRUE(droppedByPeer(fd, 5s));
    EXPECT_TRUE(honestClientServed());
    closeRaw();
    expectResourcesBackNearBaseline();
}

TEST_F(HostilePeerTest, TheListenerPausesInsteadOfSpinningWhenOutOfDescriptors) {
    // Few descriptors, and connections that wait long for their hello, so that the service runs
    // out of descriptors and stays so for a while.
    startService({"BINDER_HELLO_TIMEOUT_MS=20000"}, {"/usr/bin/prlimit", "--nofile=48:48"});
    for (int i = 0; i < 60; ++i) raw();
    ASSERT_TRUE(eventually([&] { return fdCountOf(mService->pid()) >= 47; }, 5s))
            << fdCountOf(mService->pid());
    // A measurement window, not a synchronisation: the CPU the service burns while every
    // accept would fail.
    const long before = cpuMillisOf(mService->pid());
    struct timespec window = {0, 500 * 1000 * 1000};
    nanosleep(&window, nullptr);
    const long spent = cpuMillisOf(mService->pid()) - before;
    EXPECT_LT(spent, 150) << "ms of CPU in a 500 ms window without descriptors";
    closeRaw();
    EXPECT_TRUE(honestClientServed());
    expectResourcesBackNearBaseline();
}

TEST_F(HostilePeerTest, ConnectionsThatNeverSayHelloAreDropped) {
    startService();
    std::vector<int> silent;
    for (int i = 0; i < 100; ++i) silent.push_back(raw());
    for (int fd : silent) EXPECT_TRUE(droppedByPeer(fd, 5s));
    EXPECT_TRUE(eventually([&] { return fdCountOf(mService->pid()) <= mBaseFds; }, 5s));
    EXPECT_TRUE(honestClientServed());
    closeRaw();
    expectResourcesBackNearBaseline();
}

TEST_F(HostilePeerTest, AFrameThatNeverEndsIsDropped) {
    startService();
    int fd = rawSession();
    FrameHeader header = makeHeader(FrameType::kTransact, kMaxFrameData, 0, 0);
    header.code = rpc_test::kEcho;
    std::vector<uint8_t> part(sizeof header + 256 * 1024, 0);
    memcpy(part.data(), &header, sizeof header);
    ASSERT_TRUE(sendAll(fd, part.data(), part.size()));
    EXPECT_TRUE(droppedByPeer(fd, 5s));
    EXPECT_TRUE(honestClientServed());
    closeRaw();
    expectResourcesBackNearBaseline();
}

// Bytes that keep coming, a byte at a time and more often than a receive slice, do not stretch
// a deadline: the receive timeout alone counts only quiet time, which such a peer never leaves.
constexpr auto kDribbleGap = std::chrono::microseconds(500);
// Far beyond every short deadline; a 64 KiB frame at that pace would take half a minute.
constexpr auto kDribbleBound = 3s;

// Peers that have called often enough for a service thread to sit on their channels, each then
// sending a call a byte at a time: the frame's deadline drops every one of them. A sitting
// thread read the frame in a loop that returned only once it was whole, so the deadline never
// started and each such peer held a thread.
TEST_F(HostilePeerTest, AFrameSentAByteAtATimeToASittingThreadMeetsTheFrameDeadline) {
    startService();
    std::vector<int> dribblers;
    for (int i = 0; i < 8; ++i) {
        int fd = rawSession();
        for (int call = 0; call < 3; ++call) ASSERT_NE(-1, identitySeenOn(fd)) << i;
        dribblers.push_back(fd);
    }
    const std::vector<uint8_t> call = callFrame(rpc_test::kEcho, std::vector<uint8_t>(64 * 1024));
    EXPECT_EQ(0u, dribbleUntilDropped(dribblers, call, 0, kDribbleGap, kDribbleBound))
            << "connections still open";
    EXPECT_TRUE(honestClientServed());
    closeRaw();
    expectResourcesBackNearBaseline();
}

// The service calls back a raw client, nested on the channel of the call or from another
// thread on a reverse channel, and the client answers a byte at a time: the callback deadline
// still drops the session (the wait for the answer read it whole before looking at the clock).
TEST_F(HostilePeerTest, ACallbackAnswerSentAByteAtATimeMeetsTheCallbackDeadline) {
    startService();
    struct Case {
        const char* name;
        uint32_t code;
        bool onReverseChannel;
    };
    const Case cases[] = {
            {"nested", rpc_test::kCallBackNested, false},
            {"from another thread", rpc_test::kCallBackFromOtherThread, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t token;
        const int first = rawSession(&token);
        int callbacks = first;
        if (c.onReverseChannel) {
            callbacks = raw();
            ASSERT_TRUE(sayHello(callbacks, token, ChannelRole::kJoinReverse));
        }
        // The call carries an object of this client (id 1) and the argument 41.
        std::vector<uint8_t> data(kFlatObjectSize + 2 * sizeof(int32_t), 0);
        putFlatType(&data, 0, kFlatTypeBinder);
        const int32_t stability = 12, argument = 41;
        memcpy(&data[kFlatObjectSize], &stability, sizeof stability);
        memcpy(&data[kFlatObjectSize + sizeof stability], &argument, sizeof argument);
        FrameHeader header = makeHeader(FrameType::kTransact, data.size(), 1, 0);
        header.code = c.code;
        const std::vector<uint8_t> call = frameBytes(
                header, data, {{0, static_cast<uint32_t>(WireObjectKind::kSenderObject), 1}});
        ASSERT_TRUE(sendAll(first, call.data(), call.size()));
        FrameHeader callback;
        std::vector<uint8_t> body;
        ASSERT_TRUE(
                volume::test::readFrameOfType(callbacks, FrameType::kTransact, &callback, &body));
        std::vector<uint8_t> answerData(64 * 1024, 0);
        memcpy(answerData.data(), &argument, sizeof argument);
        const std::vector<uint8_t> answer =
                frameBytes(makeHeader(FrameType::kReply, answerData.size(), 0, 0), answerData, {});
        EXPECT_EQ(0u, dribbleUntilDropped({callbacks}, answer, 0, kDribbleGap, kDribbleBound))
                << "the session that answers a byte at a time stays";
        closeRaw();
    }
    EXPECT_TRUE(honestClientServed());
    expectResourcesBackNearBaseline();
}

TEST_F(HostilePeerTest, ASessionTakesOnlySoManyChannels) {
    startService();
    uint64_t token;
    int first = rawSession(&token);
    const auto carriesCall = [](int fd) {
        const std::vector<uint8_t> ping = callFrame(IBinder::PING_TRANSACTION, {});
        FrameHeader reply;
        std::vector<uint8_t> body;
        return sendAll(fd, ping.data(), ping.size()) &&
               volume::test::readFrame(fd, &reply, &body) && reply.status == NO_ERROR;
    };
    // A forward join is not acknowledged, and the service's threads take the hellos of
    // connections opened together in any order: each join within the limit carries a call
    // before the next is opened, so that it is these 16 that the session holds.
    std::vector<int> joined;
    for (int i = 0; i < 24; ++i) {
        int fd = raw();
        ASSERT_TRUE(sayHello(fd, token, ChannelRole::kJoinForward));
        joined.push_back(fd);
        if (i < 16) {
            ASSERT_TRUE(carriesCall(fd)) << i;
        }
    }
    // The channels beyond the limit are dropped; those within it still carry calls.
    for (size_t i = 16; i < joined.size(); ++i) EXPECT_TRUE(droppedByPeer(joined[i], 5s)) << i;
    for (int fd : {first, joined[0], joined[15]}) EXPECT_TRUE(carriesCall(fd));
    EXPECT_TRUE(honestClientServed());
    closeRaw();
    expectResourcesBackNearBaseline();
}

// The bytes of a call of `code` to object 0 with one int32 argument; `flags` as in a transact.
std::vector<uint8_t> callFrameInt32(uint32_t code, int32_t value, uint32_t flags = 0) {
    std::vector<uint8_t> data(sizeof value);
    memcpy(data.data(), &value, sizeof value);
    std::vector<uint8_t> frame = callFrame(code, data);
    FrameHeader header;
    memcpy(&header, frame.data(), sizeof header);
    header.flags = flags;
    memcpy(frame.data(), &header, sizeof header);
    return frame;
}

// A peer that dies while its calls are on their way: the session ends on the first channel that
// sees the end, and the calls still buffered on its other channels find its objects gone. That is
// the session's end, not a fault of the peer, and the service says nothing about it (a kill storm
// gave a log line "call to an unknown object" for many killed clients).
TEST_F(HostilePeerTest, CallsOnTheirWayWhenASessionEndsAreNotReportedAsFaults) {
    startLoggedService();
    const size_t baseFds = fdCountOf(mService->pid());
    uint64_t token;
    int first = rawSession(&token);
    int second = raw();
    ASSERT_TRUE(sayHello(second, token, ChannelRole::kJoinForward));
    // Joined once a call on it is answered.
    const std::vector<uint8_t> ping = callFrame(IBinder::PING_TRANSACTION, {});
    ASSERT_TRUE(sendAll(second, ping.data(), ping.size()));
    FrameHeader reply;
    std::vector<uint8_t> body;
    ASSERT_TRUE(volume::test::readFrame(second, &reply, &body));
    // On the second channel: a one-way call that holds its thread in the service until another
    // session meets it there, then a call behind it.
    std::vector<uint8_t> calls = callFrameInt32(rpc_test::kBarrier, 2, IBinder::FLAG_ONEWAY);
    calls.insert(calls.end(), ping.begin(), ping.end());
    ASSERT_TRUE(sendAll(second, calls.data(), calls.size()));
    // The peer goes: its session ends on the first channel, which shuts the second one down.
    close(first);
    EXPECT_TRUE(droppedByPeer(second, 5s));
    // Another session lets the held call go; the call behind it is read after the session died.
    int other = rawSession();
    const std::vector<uint8_t> meet = callFrameInt32(rpc_test::kBarrier, 2, IBinder::FLAG_ONEWAY);
    ASSERT_TRUE(sendAll(other, meet.data(), meet.size()));
    closeRaw();
    // Every channel of both sessions is closed once its thread has read what was sent on it.
    EXPECT_TRUE(eventually([&] { return fdCountOf(mService->pid()) <= baseFds; }, 15s));
    EXPECT_TRUE(honestClientServed());
    EXPECT_EQ(std::string::npos, serviceLog().find("unknown object")) << serviceLog();
}

// A client that gives the service an object and never joins a reverse channel (on which the
// service would call it): a call the service then makes to that object from a thread of its
// own waits for a channel no longer than the callback deadline, and the client is dropped as
// one that does not answer, as said in the log.
TEST_F(HostilePeerTest, AClientThatGivesObjectsWithoutReverseChannelsIsDroppedAtTheDeadline) {
    startLoggedService();
    int fd = rawSession();
    Parcel data;
    data.writeStrongBinder(sp<BBinder>::make());
    data.writeInt32(41);
    const std::vector<uint8_t> bytes = bytesOf(data);
    FrameHeader header = makeHeader(FrameType::kTransact, bytes.size(), 1, 0);
    header.code = rpc_test::kCallBackFromOtherThread;
    const WireObject object = {static_cast<uint32_t>(data.ipcObjectAt(0).offset),
                               static_cast<uint32_t>(WireObjectKind::kSenderObject), 1};
    const std::vector<uint8_t> call = volume::test::frameBytes(header, bytes, {object});
    ASSERT_TRUE(sendAll(fd, call.data(), call.size()));
    EXPECT_TRUE(droppedByPeer(fd, 5s)) << "the service still waits to call the client back";
    EXPECT_TRUE(eventually(
            [&] { return serviceLog().find("no channel to call it on") != std::string::npos; }, 5s))
            << serviceLog();
    EXPECT_TRUE(honestClientServed());
    closeRaw();
    expectResourcesBackNearBaseline();
}

// A call to an object the peer has itself released is a fault of the peer, and still said.
TEST_F(HostilePeerTest, ACallToAnObjectThePeerReleasedIsReported) {
    startLoggedService();
    int fd = rawSession();
    FrameHeader release = makeHeader(FrameType::kRelease, 0, 0, 0);
    release.target = 0;
    release.code = 1;
    ASSERT_TRUE(sendAll(fd, &release, sizeof release));
    const std::vector<uint8_t> ping = callFrame(IBinder::PING_TRANSACTION, {});
    ASSERT_TRUE(sendAll(fd, ping.data(), ping.size()));
    EXPECT_TRUE(droppedByPeer(fd, 5s));
    EXPECT_TRUE(eventually(
            [&] { return serviceLog().find("call to an unknown object") != std::string::npos; },
            5s))
            << serviceLog();
    EXPECT_TRUE(honestClientServed());
}

// A hello that opens a session with a token already in use is refused, and the session that
// holds the token keeps it: its channels still join.
TEST_F(HostilePeerTest, AHelloWithATokenInUseLeavesTheSessionThatHoldsIt) {
    startService();
    uint64_t token;
    int first = rawSession(&token);
    int impostor = raw();
    EXPECT_FALSE(sayHello(impostor, token, ChannelRole::kNewSession));
    EXPECT_TRUE(droppedByPeer(impostor, 5s));
    int joined = raw();
    ASSERT_TRUE(sayHello(joined, token, ChannelRole::kJoinForward));
    for (int fd : {first, joined}) {
        const std::vector<uint8_t> ping = callFrame(IBinder::PING_TRANSACTION, {});
        ASSERT_TRUE(sendAll(fd, ping.data(), ping.size()));
        FrameHeader reply;
        std::vector<uint8_t> body;
        EXPECT_TRUE(volume::test::readFrame(fd, &reply, &body)) << "no answer on " << fd;
        EXPECT_EQ(reply.status, NO_ERROR);
    }
    closeRaw();
    expectResourcesBackNearBaseline();
}

// Sessions are found by token whichever socket of the process a channel joins through; a call
// to object 0 on such a channel still reaches the session's own service, on the channel's
// first calls (served from epoll) and on later ones (served by a thread sitting on it).
TEST_F(HostilePeerTest, ACallOnAChannelJoinedThroughAnotherServicesSocketReachesTheSessionsOwn) {
    constexpr const char* kSecondName = "rpc.hostile.second";
    startService({}, {}, {"--second", kSecondName});
    uint64_t token;
    int first = rawSession(&token);
    int joined = raw(kSecondName);
    ASSERT_TRUE(sayHello(joined, token, ChannelRole::kJoinForward));
    int other = raw(kSecondName);
    ASSERT_TRUE(sayHello(other, freshToken(), ChannelRole::kNewSession));
    for (int round = 0; round < 5; ++round) {
        EXPECT_EQ(1, firstInt32Answer(first, rpc_test::kWhich)) << "round " << round;
        EXPECT_EQ(1, firstInt32Answer(joined, rpc_test::kWhich)) << "round " << round;
        EXPECT_EQ(2, firstInt32Answer(other, rpc_test::kWhich)) << "round " << round;
    }
}

TEST_F(HostilePeerTest, AHeaderAloneDoesNotCostTheMemoryItAnnounces) {
    startService({"BINDER_FRAME_TIMEOUT_MS=20000"});
    FrameHeader header = makeHeader(FrameType::kTransact, kMaxFrameData, 0, 0);
    header.code = rpc_test::kEcho;
    for (int i = 0; i < 100; ++i) {
        int fd = rawSession();
        ASSERT_TRUE(sendAll(fd, &header, sizeof header));
    }
    EXPECT_TRUE(honestClientServed());
    // Bounded observation: a buffer sized by the header would show within milliseconds.
    const pid_t pid = mService->pid();
    EXPECT_FALSE(eventually([&] { return residentKbOf(pid) > mBaseRssKb + kMemorySlackKb; }, 1s))
            << "resident " << residentKbOf(pid) << " KiB, " << mBaseRssKb << " before";
    closeRaw();
    expectResourcesBackNearBaseline();
}

TEST_F(HostilePeerTest, EachCallIsCreditedToTheProcessThatWroteIt) {
    startService();
    int fd = rawSession();
    EXPECT_EQ(identitySeenOn(fd), getpid());
    int answer[2];
    ASSERT_EQ(pipe(answer), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {  // raw socket calls only: no binder in a forked child
        pid_t seen = identitySeenOn(fd);
        (void)!write(answer[1], &seen, sizeof seen);
        _exit(0);
    }
    close(answer[1]);
    pid_t seenByChild = -1;
    EXPECT_EQ(read(answer[0], &seenByChild, sizeof seenByChild),
              static_cast<ssize_t>(sizeof seenByChild));
    close(answer[0]);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(seenByChild, child) << "the child's call was credited to pid " << seenByChild;
    EXPECT_EQ(identitySeenOn(fd), getpid());
    closeRaw();
    expectResourcesBackNearBaseline();
}

// A whole call and the start of the next go out in one write, the rest of the next from a forked
// child: the first is credited to this process, the second, whose bytes two processes wrote,
// ends the connection rather than being credited to either.
TEST_F(HostilePeerTest, ACallWhoseBytesTwoProcessesWroteEndsTheConnection) {
    startService();
    int fd = rawSession();
    const std::vector<uint8_t> call = callFrame(rpc_test::kIdentity, {});
    std::vector<uint8_t> first = call;
    const size_t split = sizeof(FrameHeader) / 2;
    first.insert(first.end(), call.begin(), call.begin() + split);
    ASSERT_TRUE(sendAll(fd, first.data(), first.size()));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {  // raw socket writes only: no binder in a forked child
        _exit(sendAll(fd, call.data() + split, call.size() - split) ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    FrameHeader reply;
    std::vector<uint8_t> body;
    ASSERT_TRUE(volume::test::readFrame(fd, &reply, &body));
    EXPECT_EQ(int32At(body, 0), getpid());
    EXPECT_TRUE(droppedByPeer(fd, 5s)) << "a call written by two processes was served";
    closeRaw();
    EXPECT_TRUE(honestClientServed());
    expectResourcesBackNearBaseline();
}

// A second process that writes into a frame the first has begun ends the connection as its
// bytes arrive, not once the frame is whole (here never: the frame's deadline is long). The
// service kept a record per change of writer until the frame ended: two processes taking turns
// a byte at a time through a 1 MiB frame grew it by tens of megabytes.
TEST_F(HostilePeerTest, ASecondWriterInsideAFrameEndsTheConnectionAtOnce) {
    startLoggedService({"BINDER_FRAME_TIMEOUT_MS=20000"});
    int fd = rawSession();
    ASSERT_NE(-1, identitySeenOn(fd));
    const std::vector<uint8_t> call =
            callFrame(rpc_test::kEcho, std::vector<uint8_t>(kMaxFrameData));
    const size_t begun = sizeof(FrameHeader) + 100;
    ASSERT_TRUE(sendAll(fd, call.data(), begun));
    ASSERT_GT(sendAllFromChild(fd, call.data() + begun, 1), 0);
    EXPECT_TRUE(droppedByPeer(fd, 5s)) << "a frame two processes wrote is still read";
    EXPECT_TRUE(eventually(
            [&] {
                return serviceLog().find("frame written by two processes") != std::string::npos;
            },
            5s))
            << serviceLog();
    closeRaw();
    EXPECT_TRUE(honestClientServed());
    expectResourcesBackNearBaseline();
}

TEST_F(HostilePeerTest, AForkedChildHoldsNoneOfItsParentsConnections) {
    startService();
    TestProcess client("fork_client", {kName, "hold"});
    const std::string line = client.waitForLine("child ");
    ASSERT_FALSE(line.empty());
    const pid_t child = static_cast<pid_t>(std::stol(line.substr(6)));
    client.kill(SIGKILL);
    // The parent's death is seen although its child still holds copies of its descriptors.
    EXPECT_FALSE(mService->waitForLine("binderDied", 5s).empty());
    kill(child, SIGKILL);
    EXPECT_TRUE(honestClientServed());
    expectResourcesBackNearBaseline();
}

TEST_F(HostilePeerTest, BinderUseInAForkedChildIsAClearFatalError) {
    startService();
    TestProcess client("fork_client", {kName, "use"});
    const std::string status = client.waitForLine("child status");
    ASSERT_FALSE(status.empty());
    const int wstatus = std::stoi(status.substr(strlen("child status ")));
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGABRT) << wstatus;
    EXPECT_FALSE(client.waitForLine("forked from one whose binder runtime had started").empty());
    EXPECT_TRUE(honestClientServed());
}

// Letting go of inherited proxies is not a use of binder: a child that exits normally, or drops
// them, ends as it chose, and neither it nor its parent's peers notice anything.
TEST_F(HostilePeerTest, AForkedChildThatDropsWhatItInheritedEndsNormally) {
    startService();
    for (const char* mode : {"exit", "drop"}) {
        SCOPED_TRACE(mode);
        TestProcess client("fork_client", {kName, mode});
        const std::string status = client.waitForLine("child status");
        ASSERT_FALSE(status.empty());
        const int wstatus = std::stoi(status.substr(strlen("child status ")));
        EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
        for (const std::string& line : client.drain()) {
            EXPECT_EQ(line.find("child said"), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(honestClientServed());
}

TEST_F(HostilePeerTest, TheServiceStopsCleanlyWhileClientsCallAndOneIsStuck) {
    constexpr const char* kEvents = "events.exit";
    TestProcess service("event_service", {kEvents}, kShortDeadlines);
    ASSERT_FALSE(service.waitForLine("ready").empty());
    TestProcess stuck("manager_client", {kEvents, "add"});
    ASSERT_FALSE(stuck.waitForLine("add 0").empty());
    stuck.kill(SIGSTOP);
    std::vector<std::string> forever = {kEvents};
    for (int i = 0; i < 2000; ++i) forever.push_back("forward");
    std::vector<std::unique_ptr<TestProcess>> callers;
    for (int i = 0; i < 4; ++i) {
        callers.push_back(std::make_unique<TestProcess>("manager_client", forever));
        ASSERT_FALSE(callers.back()->waitForLine("version").empty());
    }
    sp<volume::IVolumeManager> manager = volume::IVolumeManager::asInterface(
            defaultServiceManager()->getService(String16(kEvents)));
    ASSERT_NE(manager, nullptr);
    ASSERT_EQ(manager->startup(), 0);  // a fan-out now waits on the stopped client
    service.kill(SIGTERM);
    const int status = service.wait(10s);
    callers.clear();  // they would only go on reporting the service gone
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_TRUE(printed(service, "stopped", 2s));
}

}  // namespace

namespace {

// The reference service itself, with its default deadlines: SIGTERM while clients call it and
// one registered client is stopped in the middle of an event.
TEST_F(HostilePeerTest, TheReferenceServiceStopsPromptlyOnSigtermWhateverItsClientsDo) {
    if (access(binPath("volumed").c_str(), X_OK) != 0) GTEST_SKIP() << "volumed is not built";
    constexpr const char* kVolumes = "volume.hostile";
    const std::string simulate = mDir.path() + "/volumes";
    {
        FILE* file = fopen(simulate.c_str(), "w");
        ASSERT_NE(file, nullptr);
        fputs("sda1 label=MUSIC format=vfat\n", file);
        fclose(file);
    }
    // A callback deadline far beyond the bound below: only the stop's own shortening can end
    // the wait on the stopped client in time.
    TestProcess volumed("volumed", {"--simulate", simulate, "--service", kVolumes},
                        {"BINDER_CALLBACK_TIMEOUT_MS=60000"});
    ASSERT_FALSE(volumed.waitForLine("serving").empty());
    TestProcess honest("manager_client", {kVolumes, "add"});
    ASSERT_FALSE(honest.waitForLine("add 0").empty());
    TestProcess stuck("manager_client", {kVolumes, "add"});
    ASSERT_FALSE(stuck.waitForLine("add 0").empty());
    stuck.kill(SIGSTOP);
    std::vector<std::string> forever = {kVolumes};
    for (int i = 0; i < 2000; ++i) forever.push_back("forward");
    std::vector<std::unique_ptr<TestProcess>> callers;
    for (int i = 0; i < 4; ++i) {
        callers.push_back(std::make_unique<TestProcess>("manager_client", forever));
        ASSERT_FALSE(callers.back()->waitForLine("version").empty());
    }
    {
        FILE* file = fopen(simulate.c_str(), "a");
        ASSERT_NE(file, nullptr);
        fputs("sdc1 label=PHOTOS format=vfat\n", file);
        fclose(file);
    }
    // Whichever of the two comes first in the fan-out, the event is under way once the honest
    // client has it or the bound has passed; not asserted.
    (void)honest.waitForLine("attach sdc1", 1s);
    const auto start = std::chrono::steady_clock::now();
    volumed.kill(SIGTERM);
    const int status = volumed.wait(30s);
    const auto took = std::chrono::steady_clock::now() - start;
    callers.clear();  // they would only go on reporting the service gone
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_LT(took, 20s) << "a stopped client held the stop up";
    EXPECT_TRUE(printed(volumed, "volumed: stopped", 2s));
}

}  // namespace
