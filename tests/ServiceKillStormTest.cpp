// A service firing events for ever while waves of client processes register, call it and are
// killed (SIGKILL) at random moments: before they register, in the middle of a call, in the middle
// of an event's callback. Afterwards no registration is left, the service serves, and its
// descriptors and threads are back where they were.
//
// A thousand clients by default (600 under ThreadSanitizer, whose processes start and run several
// times slower); VOLUME_KILL_STORM_CLIENTS sets another number, for a longer soak or a slower
// machine: the ARM test preset asks for 300 under user-mode emulation, where each client costs
// about six times a native one on the same two cores (80 ms against 14), and the emulated guest
// run for 200.

#include <binder/IServiceManager.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <utils/String16.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ManagerClients.h"
#include "ServiceProbe.h"
#include "TestProcess.h"

namespace volume::test {
namespace {

using std::chrono::seconds;

constexpr const char* kService = "volume.storm";
constexpr int kPoolMaximum = 15;  // binder threads started on demand stay
constexpr int kWave = 100;

int stormClients() {
    if (const char* set = getenv("VOLUME_KILL_STORM_CLIENTS")) return std::max(1, atoi(set));
#if defined(__SANITIZE_THREAD__)
    return 600;  // a ThreadSanitizer process starts and runs several times slower
#else
    return 1000;
#endif
}

void pauseMicroseconds(long us) {
    // Only to pick the moment of a kill at random; nothing waits on it.
    struct timespec pause = {us / 1000000, (us % 1000000) * 1000};
    nanosleep(&pause, nullptr);
}

TEST(ServiceKillStorm, RegistryEmptiesAndResourcesReturnAfterClientsAreKilledAtRandom) {
    ScopedServiceDir dir;
    SanitizerReports serviceReports;
    TestProcess service("manager_service", {kService, "--events"}, serviceReports.environment());
    ASSERT_FALSE(service.waitForLine("ready").empty());
    android::sp<android::IBinder> binder =
            android::defaultServiceManager()->getService(android::String16(kService));
    ASSERT_NE(binder, nullptr);
    ASSERT_EQ(0, registrySize(binder));
    const int baselineFds = openDescriptors(service.pid());
    const int baselineThreads = threadCount(service.pid());

    std::minstd_rand random(static_cast<unsigned int>(time(nullptr)));
    const int total = stormClients();
    int killedRegistered = 0;
    for (int started = 0; started < total; started += kWave) {
        std::vector<std::unique_ptr<TestProcess>> wave;
        for (int i = 0; i < std::min(kWave, total - started); ++i) {
            wave.push_back(std::make_unique<TestProcess>(
                    "busy_client", std::vector<std::string>{kService, "storm"}));
        }
        std::shuffle(wave.begin(), wave.end(), random);
        for (auto& client : wave) {
            // Half of them once they are registered (and so busy calling and being called), the
            // others whenever the moment comes, registered or not.
            if (random() % 2 == 0 && !client->waitForLine("registered", seconds(30)).empty()) {
                ++killedRegistered;
            }
            pauseMicroseconds(static_cast<long>(random() % 3000));
            client->kill(SIGKILL);
        }
        for (auto& client : wave) EXPECT_NE(-1, client->wait(seconds(30)));
        ASSERT_TRUE(service.running()) << "the service died in wave " << started / kWave;
    }
    EXPECT_GT(killedRegistered, 0);

    EXPECT_TRUE(eventually([&] { return registrySize(binder) == 0; }, seconds(60)))
            << remoteDump(binder, {"notifier"}).substr(0, 2000);
    ManagerClients clients(kService);
    auto honest = clients.spawn({"ready", "add", "forward"});
    EXPECT_EQ("add 0", honest->waitForLine("add", seconds(10)));
    EXPECT_EQ("version manager_service 2.0", honest->waitForLine("version", seconds(10)));
    EXPECT_FALSE(honest->waitForLine("event 7", seconds(10)).empty());  // events still flow
    honest.reset();
    EXPECT_TRUE(eventually([&] { return registrySize(binder) == 0; }, seconds(10)));
    EXPECT_TRUE(
            eventually([&] { return openDescriptors(service.pid()) == baselineFds; }, seconds(30)))
            << openDescriptors(service.pid()) << " descriptors, " << baselineFds << " before";
    EXPECT_TRUE(
            eventually([&] { return threadCount(service.pid()) <= baselineThreads + kPoolMaximum; },
                       seconds(10)))
            << threadCount(service.pid()) << " threads, " << baselineThreads << " before";
    EXPECT_EQ("", serviceReports.reports().substr(0, 4000)) << "the service's sanitizer reports";
}

}  // namespace
}  // namespace volume::test
