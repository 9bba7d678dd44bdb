// Death notices between real processes: binderDied after the owner is killed, unlinking, and the
// statuses of a dead proxy.

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <binder/Binder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <gtest/gtest.h>

#include "RpcService.h"
#include "TestProcess.h"
#include "helpers/rpc_codes.h"

using namespace android;
using volume::test::ScopedServiceDir;
using volume::test::startRpcService;
using volume::test::TestProcess;

namespace {

// Counts its notices. binderDied also checks that it runs with no runtime lock held, by using
// the dead proxy (whose and whose session's locks would deadlock if held).
class CountingRecipient : public IBinder::DeathRecipient {
public:
    void binderDied(const wp<IBinder>& who) override {
        sp<IBinder> binder = who.promote();
        bool usable = binder != nullptr && !binder->isBinderAlive() &&
                      binder->linkToDeath(sp<CountingRecipient>::make()) == DEAD_OBJECT;
        std::lock_guard<std::mutex> lock(mMutex);
        ++mCount;
        mUsable = usable;
        mThread = std::this_thread::get_id();
        mChanged.notify_all();
    }
    bool waitForCount(int count) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(10), [&] { return mCount >= count; });
    }
    int count() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCount;
    }
    bool usable() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mUsable;
    }
    std::thread::id thread() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mThread;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    int mCount = 0;
    bool mUsable = false;
    std::thread::id mThread;
};

class TransportDeathTest : public testing::Test {
protected:
    void SetUp() override {
        ProcessState::self()->startThreadPool();
        mService = startRpcService({"rpc.d"}, &mProcess);
        ASSERT_NE(mService, nullptr);
    }

    ScopedServiceDir mDir;
    std::unique_ptr<TestProcess> mProcess;
    sp<IBinder> mService;
};

TEST_F(TransportDeathTest, BinderDiedRunsOnceOnABinderThreadAfterSigkill) {
    auto linked = sp<CountingRecipient>::make();
    auto unlinked = sp<CountingRecipient>::make();
    ASSERT_EQ(mService->linkToDeath(linked), NO_ERROR);
    ASSERT_EQ(mService->linkToDeath(unlinked, reinterpret_cast<void*>(1)), NO_ERROR);
    EXPECT_EQ(mService->unlinkToDeath(unlinked, reinterpret_cast<void*>(1)), NO_ERROR);

    mProcess->kill(SIGKILL);
    ASSERT_TRUE(linked->waitForCount(1));
    EXPECT_TRUE(linked->usable());
    EXPECT_NE(linked->thread(), std::this_thread::get_id());
    EXPECT_EQ(unlinked->count(), 0);

    // A dead proxy: calls fail with an empty reply, links are refused, nothing is told twice.
    Parcel data, reply;
    data.writeInt32(1);
    reply.writeInt32(99);
    EXPECT_EQ(mService->transact(rpc_test::kEcho, data, &reply), DEAD_OBJECT);
    EXPECT_EQ(reply.dataSize(), 0u);
    EXPECT_EQ(mService->linkToDeath(linked), DEAD_OBJECT);
    EXPECT_FALSE(mService->isBinderAlive());
    EXPECT_EQ(mService->pingBinder(), DEAD_OBJECT);
    EXPECT_EQ(linked->count(), 1);
}

TEST_F(TransportDeathTest, LinkStatusesFollowThePlatform) {
    auto recipient = sp<CountingRecipient>::make();
    EXPECT_EQ(mService->linkToDeath(nullptr), BAD_VALUE);
    EXPECT_EQ(mService->unlinkToDeath(recipient), NAME_NOT_FOUND);
    ASSERT_EQ(mService->linkToDeath(recipient, nullptr, 0), NO_ERROR);
    // Cookie and flags are part of the link.
    EXPECT_EQ(mService->unlinkToDeath(recipient, reinterpret_cast<void*>(2)), NAME_NOT_FOUND);
    wp<IBinder::DeathRecipient> out;
    EXPECT_EQ(mService->unlinkToDeath(recipient, nullptr, 0, &out), NO_ERROR);
    EXPECT_EQ(out.promote(), sp<IBinder::DeathRecipient>(recipient));
    EXPECT_EQ(sp<BBinder>::make()->linkToDeath(recipient), INVALID_OPERATION);
}

TEST_F(TransportDeathTest, RecipientsAreHeldWeakly) {
    wp<CountingRecipient> weak;
    {
        auto recipient = sp<CountingRecipient>::make();
        weak = recipient;
        ASSERT_EQ(mService->linkToDeath(recipient), NO_ERROR);
    }
    EXPECT_EQ(weak.promote(), nullptr);
    // Its notice is skipped; another recipient linked later is still told.
    auto later = sp<CountingRecipient>::make();
    ASSERT_EQ(mService->linkToDeath(later), NO_ERROR);
    mProcess->kill(SIGKILL);
    EXPECT_TRUE(later->waitForCount(1));
}

TEST_F(TransportDeathTest, KilledServicesNameIsStaleUntilPublishedAgain) {
    sp<IServiceManager> sm = defaultServiceManager();
    mProcess->kill(SIGKILL);
    ASSERT_NE(mProcess->wait(), -1);
    ASSERT_TRUE(volume::test::eventually([&] { return !mService->isBinderAlive(); }));
    EXPECT_EQ(sm->checkService(String16("rpc.d")), nullptr);
    EXPECT_TRUE(sm->listServices().isEmpty());
    // A new process takes the name over; lookups reach it, not the dead one.
    TestProcess again("rpc_service", {"rpc.d"});
    ASSERT_FALSE(again.waitForLine("READY").empty());
    sp<IBinder> fresh = sm->checkService(String16("rpc.d"));
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, mService);
    EXPECT_EQ(fresh->pingBinder(), NO_ERROR);
}

// The proxies of a dead session wait for a binder thread only when they have recipients: a
// client that starts no binder threads must not keep every proxy whose service died.
TEST_F(TransportDeathTest, AClientWithoutBinderThreadsLetsADeadServicesProxyGo) {
    TestProcess client("rpc_client", {"rpc.d", "outlive"});
    EXPECT_EQ(client.waitForLine("DONE"), "DONE " + std::to_string(client.pid()));
}

// A reply that carries an object of the service, made after the caller's session has died, is
// not sent, and the object is not kept for a peer that can never release it, although it holds
// a proxy of that same session.
TEST_F(TransportDeathTest, AnObjectSentOnADeadSessionIsNotKept) {
    TestProcess client("rpc_client", {"rpc.d", "call-and-stay"});
    ASSERT_FALSE(mProcess->waitForLine("pinging the caller").empty());
    client.kill(SIGKILL);
    EXPECT_FALSE(mProcess->waitForLine("new object gone").empty());
    EXPECT_EQ(mService->pingBinder(), NO_ERROR);
}

TEST_F(TransportDeathTest, ServiceIsToldWhenAClientIsKilled) {
    TestProcess client("rpc_client", {"rpc.d", "link"});
    ASSERT_EQ(client.waitForLine("LINKED"), "LINKED");
    client.kill(SIGKILL);
    EXPECT_EQ(mProcess->waitForLine("binderDied"), "binderDied");
    // The service carries on serving others.
    EXPECT_EQ(mService->pingBinder(), NO_ERROR);
}

}  // namespace
