// Sixteen threads making ten thousand mixed operations each on one service (registrations,
// removals, death notices, events, dumps, volume and count requests), in one process and across
// processes. Meant for ThreadSanitizer: besides the checks below, a race or a lock-order
// inversion ends the test there, and a deadlock ends it through its bound.

#include <android/log.h>
#include <binder/Binder.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <gtest/gtest.h>
#include <utils/Errors.h>
#include <utils/String16.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <volume/IVolumeManager.h>
#include <volume/IVolumeManagerNotifier.h>
#include <volume/Volume.h>
#include <volume/VolumeManagerNotifierProxy.h>

#include "DumpReport.h"
#include "FakeVolumeManager.h"
#include "RunBounded.h"
#include "ServiceProbe.h"
#include "TestProcess.h"

namespace volume::test {
namespace {

using android::IBinder;
using android::Parcel;
using android::sp;
using android::status_t;
using android::String16;
using android::wp;

constexpr int kThreads = 16;
constexpr int kOperations = 10000;

// Answers every event with 0 and counts them.
class CountingHandler : public virtual VolumeManagerNotifierItf {
public:
    std::atomic<long> calls{0};
    int attach(const sp<VolumeItf>&) override { return ++calls, 0; }
    int detach(const sp<VolumeItf>&) override { return ++calls, 0; }
    int onEvent(unsigned int, int) override { return ++calls, 0; }
};

// The notifier binder of a client in another process, as the service sees it: not an object of
// this process, its calls reaching a notifier stub through transact, its death the test's to
// announce. Holds a linked recipient weakly, as the platform does.
class ClientBinder : public IBinder {
public:
    explicit ClientBinder(const sp<CountingHandler>& handler)
        : mTarget(new BnVolumeManagerNotifier(handler)) {}

    const String16& getInterfaceDescriptor() const override {
        return mTarget->getInterfaceDescriptor();
    }
    bool isBinderAlive() const override { return true; }
    status_t pingBinder() override { return android::NO_ERROR; }
    status_t dump(int, const android::Vector<String16>&) override { return android::NO_ERROR; }
    status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        return mTarget->transact(code, data, reply, flags);
    }
    status_t linkToDeath(const sp<DeathRecipient>& recipient, void*, uint32_t) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mRecipient = recipient;
        return android::NO_ERROR;
    }
    status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void*, uint32_t,
                           wp<DeathRecipient>*) override {
        std::lock_guard<std::mutex> lock(mMutex);
        if (recipient != mRecipient) return android::NAME_NOT_FOUND;
        mRecipient.clear();
        return android::NO_ERROR;
    }
    // The client's process dies: the linked recipient, if any, is told once.
    void die() {
        sp<DeathRecipient> recipient;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            recipient = mRecipient.promote();
            mRecipient.clear();
        }
        if (recipient != nullptr) recipient->binderDied(wp<IBinder>(this));
    }

private:
    std::mutex mMutex;
    sp<android::BBinder> mTarget;
    wp<DeathRecipient> mRecipient;
};

// What one thread of the in-process stress got wrong, with the operation that showed it.
struct Mistakes {
    long count = 0;
    std::string first;
    void note(bool right, const char* what) {
        if (right) return;
        if (count++ == 0) first = what;
    }
};

// One simulated client process per thread: its registry answers are exactly predictable, since
// no other thread uses its process id.
class ClientThread {
public:
    ClientThread(const sp<BnVolumeManager>& stub, const sp<VolumeManagerNotifierItf>& events,
                 int index)
        : mStub(stub), mEvents(events), mRandom(static_cast<unsigned int>(index * 7919 + 1)) {
        mPid = 200000 + index;
        newIncarnation();
    }

    Mistakes run() {
        android::IPCThreadState::self()->pushChain(nullptr, nullptr, mPid, getuid());
        for (int i = 0; i < kOperations; ++i) step();
        if (mRegistered) mMistakes.note(mStub->removeNotifier(mBinder) == 0, "final remove");
        android::IPCThreadState::self()->popChain();
        return mMistakes;
    }

private:
    void newIncarnation() { mBinder = new ClientBinder(new CountingHandler()); }

    void step() {
        switch (mRandom() % 8) {
            case 0: {
                const int r = mStub->addNotifier(mBinder);
                mMistakes.note(r == (mRegistered ? android::ALREADY_EXISTS : 0), "add");
                mRegistered = true;
                break;
            }
            case 1: {
                const int r = mStub->removeNotifier(mBinder);
                mMistakes.note(r == (mRegistered ? 0 : android::NAME_NOT_FOUND), "remove");
                mRegistered = false;
                break;
            }
            case 2:
                // The process dies; the next registration is a new process's with the same id.
                mBinder->die();
                mRegistered = false;
                newIncarnation();
                break;
            case 3:
                mEvents->onEvent(7, static_cast<int>(mRandom()));
                break;
            case 4:
                mEvents->attach(sp<Volume>::make());
                break;
            case 5: {
                int size = -1;
                registeredPids(dumpOf(mStub, {"notifier"}), &size);
                mMistakes.note(size >= (mRegistered ? 1 : 0) && size <= kThreads, "dump");
                break;
            }
            case 6: {
                Parcel data, reply;
                data.writeInterfaceToken(IVolumeManager::descriptor);
                data.writeInt32(static_cast<int32_t>(mRandom() % 4));
                const status_t status =
                        sp<IBinder>(mStub)->transact(IVolumeManager::GET_VOLUME, data, &reply);
                mMistakes.note(status == android::NO_ERROR && reply.readExceptionCode() == 0 &&
                                       deserializeVolume(reply) != nullptr,
                               "getVolume");
                break;
            }
            default:
                mMistakes.note(mStub->getVolumeCount() == 0, "getVolumeCount");
                break;
        }
    }

    sp<BnVolumeManager> mStub;
    sp<VolumeManagerNotifierItf> mEvents;
    std::minstd_rand mRandom;
    pid_t mPid;
    sp<ClientBinder> mBinder;
    bool mRegistered = false;
    Mistakes mMistakes;
};

TEST(RegistryStress, SixteenThreadsOfMixedOperationsInOneProcess) {
    sp<FixedVolumeManager> impl = new FixedVolumeManager();
    sp<BnVolumeManager> stub = new BnVolumeManager(impl);
    std::vector<Mistakes> mistakes(kThreads);
    // Thousands of death notices, each with its warning line: kept out of the test's output.
    const int32_t previousPriority = __android_log_set_minimum_priority(ANDROID_LOG_ERROR);
    runBounded(
            [&] {
                std::vector<std::thread> threads;
                for (int t = 0; t < kThreads; ++t) {
                    threads.emplace_back([&, t] {
                        mistakes[static_cast<size_t>(t)] =
                                ClientThread(stub, impl->notifier, t).run();
                    });
                }
                for (auto& thread : threads) thread.join();
            },
            std::chrono::seconds(120));
    __android_log_set_minimum_priority(previousPriority);
    for (int t = 0; t < kThreads; ++t) {
        const Mistakes& m = mistakes[static_cast<size_t>(t)];
        EXPECT_EQ(0, m.count) << "thread " << t << ", first wrong: " << m.first;
    }
    int size = -1;
    registeredPids(dumpOf(stub, {"notifier"}), &size);
    EXPECT_EQ(0, size);
    auto* proxy = dynamic_cast<VolumeManagerNotifierProxy*>(impl->notifier.get());
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(0, proxy->size());
}

// The same mix from four client processes of four threads each, against a service that fires
// events all the while.
TEST(RegistryStress, SixteenThreadsOfMixedOperationsAcrossProcesses) {
    constexpr int kProcesses = 4;
    static_assert(kThreads % kProcesses == 0, "threads spread evenly over the processes");
    ScopedServiceDir dir;
    TestProcess service("manager_service", {"volume.stress", "--events"});
    ASSERT_FALSE(service.waitForLine("ready").empty());
    std::vector<std::unique_ptr<TestProcess>> clients;
    for (int p = 0; p < kProcesses; ++p) {
        clients.push_back(std::make_unique<TestProcess>(
                "busy_client", std::vector<std::string>{"volume.stress", "stress",
                                                        std::to_string(kThreads / kProcesses),
                                                        std::to_string(kOperations)}));
    }
    // Three quarters of the test's budget: a few seconds natively, but under emulation, beside
    // the other suites, the mix has taken over two minutes.
    const auto bound = std::chrono::seconds(VOLUME_TEST_TIMEOUT_SECONDS * 3 / 4);
    for (auto& client : clients) {
        EXPECT_EQ("stress done 0", client->waitForLine("stress done", bound));
        EXPECT_EQ(0, client->wait());
    }
    EXPECT_TRUE(service.running());
    sp<IBinder> binder = android::defaultServiceManager()->getService(String16("volume.stress"));
    ASSERT_NE(binder, nullptr);
    EXPECT_TRUE(eventually([&] { return registrySize(binder) == 0; }));
}

}  // namespace
}  // namespace volume::test
