// The socket registry between real processes when its services die, stop, race for a name or
// publish again: what lookups, listings and publishers then find, and that none of them hangs.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <binder/Binder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <gtest/gtest.h>
#include <utils/String8.h>

#include "RpcService.h"
#include "RunBounded.h"
#include "TestProcess.h"
#include "helpers/rpc_codes.h"

using namespace android;
using volume::test::overKernelDriver;
using volume::test::runBounded;
using volume::test::ScopedServiceDir;
using volume::test::startRpcService;
using volume::test::TestProcess;

namespace {

class TransportRegistryProcessTest : public testing::Test {
protected:
    void SetUp() override {
        if (overKernelDriver()) GTEST_SKIP() << "the socket registry's own behaviour";
        ProcessState::self()->startThreadPool();
    }

    std::string socketPath(const std::string& name) const { return mDir.path() + "/" + name; }

    ScopedServiceDir mDir;
};

sockaddr_un addressOf(const std::string& path) {
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
}

// A socket file at `path` that nothing listens on, as a killed process leaves it (in place of
// what was there).
void leaveStaleSocket(const std::string& path) {
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr = addressOf(path);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
    close(fd);
}

// True when every thread of `pid` has stopped (SIGSTOP is delivered asynchronously: a thread may
// still accept a connection after kill() has returned).
bool allThreadsStopped(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    int seen = 0;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The state follows the command name, which is in parentheses.
        const size_t end = line.rfind(')');
        if (end == std::string::npos || end + 2 >= line.size() || line[end + 2] != 'T') {
            return false;
        }
        ++seen;
    }
    return !error && seen > 0;
}

// Connections queued on a listener that does not accept, until its backlog is full; closes
// them when it goes.
class FullBacklog {
public:
    explicit FullBacklog(const std::string& path) {
        sockaddr_un addr = addressOf(path);
        for (int i = 0; i < 4096; ++i) {
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) break;
            if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                mFull = errno == EAGAIN;
                close(fd);
                break;
            }
            mQueued.push_back(fd);
        }
    }
    ~FullBacklog() {
        for (int fd : mQueued) close(fd);
    }
    bool full() const { return mFull; }

private:
    std::vector<int> mQueued;
    bool mFull = false;
};

class NoticeIgnored : public IBinder::DeathRecipient {
    void binderDied(const wp<IBinder>&) override {}
};

// The process holds the proxy of a service whose process is gone; it never looked at that proxy
// again. A lookup must not hand it back: it finds the name absent, or the process that published
// it since. Normal exit removes the name, and the next socket may get the old one's inode. With a
// death link the session's reverse channels are watched by a binder thread, which may notice the
// death only after the lookup.
TEST_F(TransportRegistryProcessTest, ALookupNeverReturnsTheProxyOfADeadService) {
    const struct {
        const char* what;
        bool killed;  // else asked to quit, so that it removes its name
        bool linked;  // a death recipient linked before
        bool publishedAgain;
        int rounds;  // for what happens by chance (an inode reused, a watcher late)
    } cases[] = {
            {"killed", true, false, false, 1},
            {"killed, published again", true, false, true, 1},
            {"exited, published again", false, false, true, 12},
            {"killed with a death link", true, true, false, 100},
    };
    auto recipient = sp<NoticeIgnored>::make();
    sp<IServiceManager> sm = defaultServiceManager();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (int round = 0; round < c.rounds; ++round) {
            std::unique_ptr<TestProcess> first;
            sp<IBinder> old = startRpcService({"rpc.gone"}, &first);
            ASSERT_NE(old, nullptr);
            ASSERT_EQ(old->pingBinder(), NO_ERROR);
            if (c.linked) {
                ASSERT_EQ(old->linkToDeath(recipient), NO_ERROR);
            }
            if (c.killed) {
                first->kill(SIGKILL);
            } else {
                Parcel data, reply;
                ASSERT_EQ(old->transact(rpc_test::kQuit, data, &reply, IBinder::FLAG_ONEWAY),
                          NO_ERROR);
            }
            ASSERT_NE(first->wait(), -1);
            std::unique_ptr<TestProcess> second;
            if (c.publishedAgain) {
                second = std::make_unique<TestProcess>("rpc_service",
                                                       std::vector<std::string>{"rpc.gone"});
                ASSERT_FALSE(second->waitForLine("READY").empty());
            }
            sp<IBinder> found;
            const status_t status = sm->lookupService(String16("rpc.gone"), false, &found);
            if (c.publishedAgain) {
                ASSERT_EQ(status, NO_ERROR);
                EXPECT_NE(found, old) << "round " << round;
                EXPECT_EQ(found->pingBinder(), NO_ERROR) << "round " << round;
            } else {
                EXPECT_EQ(status, NAME_NOT_FOUND);
                EXPECT_EQ(found, nullptr);
                EXPECT_TRUE(sm->listServices().isEmpty());
            }
        }
    }
}

// A stopped service accepts nothing: once its backlog is full, a blocking connect would wait for
// as long as it stays stopped, in every process that looks it up, lists the registry or
// publishes over its name. Each gives its answer within its bound instead.
TEST_F(TransportRegistryProcessTest,
       AStoppedServiceWithAFullBacklogHangsNoLookupListingOrPublisher) {
    std::unique_ptr<TestProcess> service;
    ASSERT_NE(startRpcService({"rpc.stopped"}, &service), nullptr);
    service->kill(SIGSTOP);
    ASSERT_TRUE(volume::test::eventually([&] { return allThreadsStopped(service->pid()); }));
    auto backlog = std::make_unique<FullBacklog>(socketPath("rpc.stopped"));
    ASSERT_TRUE(backlog->full());
    sp<IServiceManager> sm = defaultServiceManager();
    runBounded(
            [&] {
                for (bool wait : {false, true}) {
                    sp<IBinder> found;
                    EXPECT_EQ(sm->lookupService(String16("rpc.stopped"), wait, &found), TIMED_OUT)
                            << (wait ? "getService" : "checkService");
                    EXPECT_EQ(found, nullptr);
                }
                Vector<String16> names = sm->listServices();
                ASSERT_EQ(names.size(), 1u);
                EXPECT_EQ(String8(names[0]), String8("rpc.stopped"));
                EXPECT_EQ(sm->addService(String16("rpc.stopped"), sp<BBinder>::make()),
                          ALREADY_EXISTS);
            },
            std::chrono::seconds(30));
    // Once it runs again and accepts, the backlog drains and a waiting lookup gets through.
    backlog.reset();
    service->kill(SIGCONT);
    runBounded(
            [&] {
                sp<IBinder> found = sm->getService(String16("rpc.stopped"));
                ASSERT_NE(found, nullptr);
                EXPECT_EQ(found->pingBinder(), NO_ERROR);
            },
            std::chrono::seconds(30));
}

// Publishers of several processes let go at once over one stale name: exactly one gets it, the
// others are told it is taken (none removes the winner's name and takes it over).
TEST_F(TransportRegistryProcessTest, PublishersRacingForAStaleNameNeverBothWin) {
    constexpr int kPublishers = 4;
    constexpr int kRounds = 30;
    const std::string startLine = mDir.path() + "/.start";
    const std::string expectedLoss = "addService failed " + std::to_string(ALREADY_EXISTS);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_NO_FATAL_FAILURE(leaveStaleSocket(socketPath("rpc.race")));
        unlink(startLine.c_str());
        ASSERT_EQ(mkfifo(startLine.c_str(), 0600), 0) << strerror(errno);
        std::vector<std::unique_ptr<TestProcess>> publishers;
        for (int i = 0; i < kPublishers; ++i) {
            publishers.push_back(std::make_unique<TestProcess>(
                    "rpc_service",
                    std::vector<std::string>{"rpc.race", "--start-line", startLine}));
            ASSERT_FALSE(publishers.back()->waitForLine("WAITING").empty());
        }
        int go = open(startLine.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(go, 0) << strerror(errno);
        close(go);
        int winners = 0;
        for (auto& publisher : publishers) {
            std::string line = publisher->waitForLine("READY");
            if (!line.empty()) {
                ++winners;
            } else {
                EXPECT_EQ(publisher->lines().back(), expectedLoss);
            }
        }
        ASSERT_EQ(winners, 1);
    }
}

// This process publishes again under its own name while another process keeps looking it up:
// the name is never missing, as the new socket replaces the old one in one step.
TEST_F(TransportRegistryProcessTest, PublishingAgainUnderItsOwnNameNeverLeavesTheNameMissing) {
    sp<IServiceManager> sm = defaultServiceManager();
    ASSERT_EQ(sm->addService(String16("rpc.again"), sp<BBinder>::make()), NO_ERROR);
    TestProcess watcher("rpc_client", {"rpc.again", "watch"});
    ASSERT_EQ(watcher.waitForLine("WATCHING"), "WATCHING");
    sp<BBinder> latest;
    for (int i = 0; i < 300; ++i) {
        latest = sp<BBinder>::make();
        ASSERT_EQ(sm->addService(String16("rpc.again"), latest), NO_ERROR);
    }
    EXPECT_EQ(sm->checkService(String16("rpc.again")), sp<IBinder>(latest));
    ASSERT_TRUE(watcher.running()) << "a lookup found no rpc.again";
    watcher.kill(SIGKILL);
    ASSERT_NE(watcher.wait(), -1);
    for (const std::string& line : watcher.drain()) EXPECT_NE(line, "MISSED");
}

}  // namespace
