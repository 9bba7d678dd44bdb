// A volume manager service under attack by clients that break the rules, each a real process
// (tests/helpers/hostile_client): while and after each attack the service must go on serving an
// honest client within a bound, and its registry, descriptors and threads must come back to
// where they were.

#include <binder/IServiceManager.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utils/String16.h>

#include <chrono>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "ManagerClients.h"
#include "ServiceProbe.h"
#include "TestProcess.h"

namespace volume::test {
namespace {

using android::sp;
using std::chrono::seconds;

constexpr const char* kService = "volume.hostile";
// The binder threads a process may start on demand; they stay once started.
constexpr int kPoolMaximum = 15;
// An unprivileged user, for the attacks of another user.
constexpr const char* kOtherUser = "65534";

class ServiceHostilePeer : public ::testing::Test {
protected:
    // Starts the service with `options`, looks it up and takes the baseline of its resources.
    void startService(const std::vector<std::string>& options = {}) {
        // Another user's client must reach the socket: the directory is searchable by all and
        // the socket open to all, so that only the service itself tells users apart.
        ASSERT_EQ(0, chmod(mDir.path().c_str(), 0711));
        std::vector<std::string> args = {kService};
        args.insert(args.end(), options.begin(), options.end());
        mService = std::make_unique<TestProcess>(
                "manager_service", args, std::vector<std::string>{"BINDER_SOCKET_MODE=666"});
        ASSERT_FALSE(mService->waitForLine("ready").empty());
        mBinder = android::defaultServiceManager()->getService(android::String16(kService));
        ASSERT_NE(mBinder, nullptr);
        ASSERT_EQ(0, registrySize(mBinder));
        mBaselineFds = openDescriptors(mService->pid());
        mBaselineThreads = threadCount(mService->pid());
        ASSERT_GT(mBaselineFds, 0);
    }

    std::unique_ptr<TestProcess> attack(const std::vector<std::string>& args) {
        std::vector<std::string> all = {kService};
        all.insert(all.end(), args.begin(), args.end());
        return std::make_unique<TestProcess>("hostile_client", all);
    }

    // An honest client makes the five forwarding calls and gets the service's answers within the
    // bound, then goes.
    void expectServesHonestClient() {
        auto honest = mClients.spawn({"forward"});
        EXPECT_EQ("startup -5", honest->waitForLine("startup", seconds(10)));
        EXPECT_EQ("version manager_service 2.0", honest->waitForLine("version", seconds(10)));
        EXPECT_TRUE(mService->running());
    }

    // Registry empty; descriptors as before; no thread beyond the pool's maximum once the surplus
    // that busy moments may start has ended.
    void expectBackToBaseline() {
        EXPECT_TRUE(eventually([&] { return registrySize(mBinder) == 0; }, seconds(10)))
                << remoteDump(mBinder, {"notifier"});
        EXPECT_TRUE(eventually([&] { return openDescriptors(mService->pid()) == mBaselineFds; },
                               seconds(10)))
                << openDescriptors(mService->pid()) << " descriptors, " << mBaselineFds
                << " before";
        EXPECT_TRUE(eventually(
                [&] { return threadCount(mService->pid()) <= mBaselineThreads + kPoolMaximum; },
                seconds(10)))
                << threadCount(mService->pid()) << " threads, " << mBaselineThreads << " before";
    }

    bool runningAsRoot() const { return geteuid() == 0; }

    ScopedServiceDir mDir;
    ManagerClients mClients{kService};
    std::unique_ptr<TestProcess> mService;
    sp<android::IBinder> mBinder;
    int mBaselineFds = -1;
    int mBaselineThreads = -1;
};

// A client sends the service's own binder back as its notifier. It arrives as an object of the
// service's own process: such a registration could never be ended by its client's death.
TEST_F(ServiceHostilePeer, ServiceStubSentBackAsNotifierIsRefusedAndLeavesNothing) {
    startService();
    std::vector<std::unique_ptr<TestProcess>> hostiles;
    for (int i = 0; i < 20; ++i) hostiles.push_back(attack({"own-stub"}));
    expectServesHonestClient();  // while they attack
    for (auto& hostile : hostiles) {
        EXPECT_EQ("own-stub -22", hostile->waitForLine("own-stub", seconds(30)));  // BAD_VALUE
        EXPECT_EQ(0, WEXITSTATUS(hostile->wait(seconds(30))));
    }
    EXPECT_EQ(0, registrySize(mBinder));
    expectServesHonestClient();
    expectBackToBaseline();
}

// One-way registry calls report no caller (pid 0): a one-way add would be filed under 0 and a
// one-way remove from anyone could take it away.
TEST_F(ServiceHostilePeer, OneWayRegistryCallsAreRefusedAndChangeNothing) {
    startService({"--trace"});
    auto honest = mClients.spawn({"ready", "add"});
    ASSERT_EQ("add 0", honest->waitForLine("add"));
    const int honestPid = honest->pid();
    for (const char* call : {"oneway-add", "oneway-remove"}) {
        SCOPED_TRACE(call);
        auto hostile = attack({call, "hold"});
        EXPECT_EQ(std::string(call) + " 0", hostile->waitForLine(call));
        const std::string code = std::string(call) == "oneway-add" ? "1" : "2";
        // The service says when it has served the one-way call.
        EXPECT_FALSE(mService->waitForLine("served " + code + " flags 1").empty());
        EXPECT_EQ(std::vector<int>{honestPid}, registeredPids(remoteDump(mBinder, {"notifier"})));
        expectServesHonestClient();  // while the attacker is still connected
    }
    honest.reset();
    expectServesHonestClient();
    expectBackToBaseline();
}

// startup, shutdown and dump for another user, with and without the service's opt-out.
TEST_F(ServiceHostilePeer, AdministrativeRequestsOfOtherUsersAreRefusedUnlessOpened) {
    if (!runningAsRoot()) GTEST_SKIP() << "needs root to run a client as another user";
    struct Case {
        const char* name;
        std::vector<std::string> serviceOptions;
        std::vector<std::string> clientUser;
        bool admitted;
    };
    const Case cases[] = {
            {"another user", {}, {"--uid", kOtherUser}, false},
            {"the service's user", {}, {}, true},
            {"another user, service opened", {"--admin-anyone"}, {"--uid", kOtherUser}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startService(c.serviceOptions);
        std::vector<std::string> args = c.clientUser;
        args.push_back("admin");
        auto hostile = attack(args);
        const std::string line = hostile->waitForLine("admin");
        if (c.admitted) {
            // The report's header (25 bytes) and the implementation's line.
            EXPECT_EQ("admin dump 0 42 startup -5 shutdown " + std::to_string(INT_MIN), line);
        } else {
            EXPECT_EQ("admin dump -1 0 startup -1 shutdown -1", line);  // PERMISSION_DENIED
        }
        expectServesHonestClient();
        hostile.reset();
        expectBackToBaseline();
        mService.reset();
    }
}

// Dumps into pipes that the requester keeps full: each dump gives up at its deadline, so they
// cannot hold the binder threads, and the service serves others meanwhile.
TEST_F(ServiceHostilePeer, DumpsIntoFullPipesDoNotHoldTheBinderThreads) {
    startService();
    auto hostile = attack({"full-dumps", std::to_string(kPoolMaximum + 1), "hold"});
    expectServesHonestClient();
    EXPECT_FALSE(hostile->waitForLine("full-dumps", seconds(20)).empty())
            << "the dumps never returned";
    hostile.reset();
    expectServesHonestClient();
    expectBackToBaseline();
}

// A dump into a descriptor whose reader is gone: the write fails, and must not raise SIGPIPE in
// a service that, like this one, leaves SIGPIPE at its default (which ends the process).
TEST_F(ServiceHostilePeer, DumpIntoDescriptorWithoutReaderLeavesServiceAlive) {
    startService();
    for (const char* kind : {"pipe", "socket"}) {
        SCOPED_TRACE(kind);
        auto hostile = attack({"dump-closed", kind});
        EXPECT_EQ("dump-closed 0", hostile->waitForLine("dump-closed"));
        EXPECT_TRUE(mService->running());
        expectServesHonestClient();
    }
    expectBackToBaseline();
}

}  // namespace
}  // namespace volume::test
