// Calls, objects and descriptors between real processes over the socket transport.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <binder/Binder.h>
#include <binder/BpBinder.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <gtest/gtest.h>
#include <utils/String8.h>

#include "DriverDebugfs.h"
#include "RawPeer.h"
#include "RpcService.h"
#include "TestProcess.h"
#include "helpers/rpc_codes.h"

using namespace android;
using namespace rpc_test;
using volume::test::driverReferenceCounts;
using volume::test::eventually;
using volume::test::haveDriverDebugfs;
using volume::test::overKernelDriver;
using volume::test::ScopedServiceDir;
using volume::test::startRpcService;
using volume::test::TestProcess;
using volume::test::threadCountOf;

namespace {

// A service process of its own registry directory, and the proxy of its object.
class TransportTest : public testing::Test {
protected:
    void SetUp() override {
        ProcessState::self()->startThreadPool();
        mService = startService("rpc.test");
        ASSERT_NE(mService, nullptr);
    }

    sp<IBinder> startService(const std::string& name) {
        mProcesses.emplace_back();
        return startRpcService({name}, &mProcesses.back());
    }

    status_t call(uint32_t code, Parcel* reply, const sp<IBinder>& arg = nullptr) {
        Parcel data;
        if (arg != nullptr) data.writeStrongBinder(arg);
        return mService->transact(code, data, reply);
    }

    ScopedServiceDir mDir;
    std::vector<std::unique_ptr<TestProcess>> mProcesses;
    sp<IBinder> mService;
};

class LocalObject : public BBinder {};

TEST_F(TransportTest, CallReturnsTheServiceReplyAndStatus) {
    EXPECT_NE(mService->remoteBinder(), nullptr);
    Parcel data, reply;
    data.writeString8(String8("hello over a socket"));
    ASSERT_EQ(mService->transact(kEcho, data, &reply), NO_ERROR);
    EXPECT_EQ(reply.readString8(), String8("hello over a socket"));

    Parcel empty, unknownReply;
    EXPECT_EQ(mService->transact(0x00123456, empty, &unknownReply), UNKNOWN_TRANSACTION);
    EXPECT_EQ(unknownReply.dataSize(), 0u);
    EXPECT_EQ(mService->pingBinder(), NO_ERROR);
    EXPECT_TRUE(mService->isBinderAlive());
}

// A client that cannot open another channel (here: every socket() fails with EMFILE, as when it
// is out of descriptors) is not told that its live service died: a call waits for a channel
// another call gives back.
TEST_F(TransportTest, AClientOutOfDescriptorsIsNotToldItsServiceDied) {
    if (overKernelDriver()) GTEST_SKIP() << "the driver needs no descriptor per channel";
    struct Case {
        const char* mode;  // of rpc_client
        const char* outcome;
    };
    // An object that needs reverse channels, which cannot be opened, is not sent: the call
    // fails at once with the reason (EMFILE) instead of the service waiting to call it back.
    for (const Case& c :
         {Case{"nofds-call", "calls 0 0"}, Case{"nofds-object", "object call -24"}}) {
        SCOPED_TRACE(c.mode);
        TestProcess client("rpc_client", {"rpc.test", c.mode});
        const std::string outcome = client.waitForLine(" ");
        if (outcome == "SKIP no socket filter") GTEST_SKIP() << "socket() cannot be refused here";
        EXPECT_EQ(outcome, c.outcome);
    }
}

TEST_F(TransportTest, ServiceSeesTheCallersPidAndUid) {
    Parcel reply;
    ASSERT_EQ(call(kIdentity, &reply), NO_ERROR);
    EXPECT_EQ(reply.readInt32(), getpid());
    EXPECT_EQ(static_cast<uid_t>(reply.readInt32()), getuid());
    // Outside a served call a thread reports its own process.
    EXPECT_EQ(IPCThreadState::self()->getCallingPid(), getpid());
}

TEST_F(TransportTest, OnewayCallDoesNotWaitAndReportsPidZero) {
    Parcel data;
    ASSERT_EQ(mService->transact(kOnewayIdentity, data, nullptr, IBinder::FLAG_ONEWAY), NO_ERROR);
    EXPECT_EQ(mProcesses[0]->waitForLine("oneway pid"), "oneway pid 0");
}

TEST_F(TransportTest, ManyClientProcessesCallOneServiceAtOnce) {
    constexpr int kClients = 12;
    std::vector<std::unique_ptr<TestProcess>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<TestProcess>(
                "rpc_client", std::vector<std::string>{"rpc.test", "200"}));
    }
    for (auto& client : clients) {
        EXPECT_EQ(client->waitForLine("DONE", std::chrono::seconds(60)),
                  "DONE " + std::to_string(client->pid()));
    }
}

TEST_F(TransportTest, ABurstOfClientsThatCallOnceDoesNotGrowTheDefaultPool) {
    // Each client's first call is served from epoll, so none holds a thread afterwards: the
    // default pool stays within its maximum (15, plus the main thread that joins it) however
    // many clients arrive together, and their idle connections cost no threads.
    constexpr int kClients = 48;
    constexpr size_t kMostThreads = 16;
    std::unique_ptr<TestProcess> service;
    ASSERT_NE(startRpcService({"rpc.default", "--threads", "default"}, &service), nullptr);
    std::vector<std::unique_ptr<TestProcess>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<TestProcess>(
                "rpc_client", std::vector<std::string>{"rpc.default", "hold"}));
    }
    size_t most = 0;
    for (auto& client : clients) {
        ASSERT_EQ(client->waitForLine("HELD", std::chrono::seconds(60)),
                  "HELD " + std::to_string(client->pid()));
        most = std::max(most, threadCountOf(service->pid()));
    }
    EXPECT_LE(most, kMostThreads);
    EXPECT_LE(threadCountOf(service->pid()), kMostThreads);
}

TEST_F(TransportTest, ServiceRunsSeveralCallsOfOneClientAtOnce) {
    // Each call waits inside the service until all of them are there: only binder threads
    // serving them side by side (and channels carrying them side by side) let them meet.
    constexpr int kCalls = 6;
    std::vector<std::thread> threads;
    std::atomic<int> met{0};
    for (int i = 0; i < kCalls; ++i) {
        threads.emplace_back([&] {
            Parcel data, reply;
            data.writeInt32(kCalls);
            if (mService->transact(kBarrier, data, &reply) == NO_ERROR && reply.readInt32() == 1) {
                ++met;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(met, kCalls);
}

TEST_F(TransportTest, APoolThatCannotStartAThreadServesWithTheThreadsItHas) {
    // Once its pool is up, the service's process gets no new thread. Two calls that must be
    // inside the service at once take its two pool threads, and the thread that leaves the
    // pool's wait last tries to start a third: that fails, and the two go on serving.
    std::unique_ptr<TestProcess> service;
    const sp<IBinder> binder = startRpcService({"rpc.nothreads", "--no-new-threads"}, &service);
    ASSERT_NE(binder, nullptr);
    const std::vector<std::string>& lines = service->lines();
    if (std::find(lines.begin(), lines.end(), "NEW THREADS ALLOWED") != lines.end()) {
        GTEST_SKIP() << "threads cannot be refused to a process here";
    }
    ASSERT_NE(std::find(lines.begin(), lines.end(), "NEW THREADS REFUSED"), lines.end());
    for (int round = 0; round < 3; ++round) {
        std::atomic<int> met{0};
        std::vector<std::thread> callers;
        for (int i = 0; i < 2; ++i) {
            callers.emplace_back([&] {
                Parcel data, reply;
                data.writeInt32(2);
                if (binder->transact(kBarrier, data, &reply) == NO_ERROR &&
                    reply.readInt32() == 1) {
                    ++met;
                }
            });
        }
        for (auto& caller : callers) caller.join();
        EXPECT_EQ(met, 2) << "round " << round;
    }
    EXPECT_TRUE(service->running());
}

TEST_F(TransportTest, SameRemoteObjectArrivesAsTheSameProxy) {
    Parcel first, second;
    ASSERT_EQ(call(kGetServiceObject, &first), NO_ERROR);
    ASSERT_EQ(call(kGetServiceObject, &second), NO_ERROR);
    sp<IBinder> a = first.readStrongBinder();
    sp<IBinder> b = second.readStrongBinder();
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a->remoteBinder(), nullptr);
    EXPECT_EQ(a, b);
    // Sent back, the proxy arrives in the service as the object itself.
    Parcel reply;
    ASSERT_EQ(call(kIsServiceObject, &reply, a), NO_ERROR);
    EXPECT_EQ(reply.readInt32(), 1);
}

TEST_F(TransportTest, LocalObjectSentAndReturnedArrivesAsItself) {
    sp<LocalObject> local = sp<LocalObject>::make();
    Parcel reply;
    ASSERT_EQ(call(kReturnBinder, &reply, local), NO_ERROR);
    sp<IBinder> back = reply.readStrongBinder();
    EXPECT_EQ(back, sp<IBinder>(local));
    EXPECT_NE(back->localBinder(), nullptr);

    Parcel nullReply;
    ASSERT_EQ(call(kReturnBinder, &nullReply, nullptr), NO_ERROR);
    EXPECT_EQ(nullReply.readStrongBinder(), nullptr);
}

TEST_F(TransportTest, ObjectBouncedBackAndForthKeepsItsReferencesRight) {
    // Each round trip races the peer's release of its proxy against the reply carrying the
    // object back; neither order may lose the object or keep it forever.
    wp<LocalObject> weak;
    {
        sp<LocalObject> local = sp<LocalObject>::make();
        weak = local;
        for (int i = 0; i < 300; ++i) {
            Parcel reply;
            ASSERT_EQ(call(kReturnBinder, &reply, local), NO_ERROR) << i;
            ASSERT_EQ(reply.readStrongBinder(), sp<IBinder>(local)) << i;
        }
        Parcel reply;
        ASSERT_EQ(call(kHold, &reply, local), NO_ERROR);
    }
    EXPECT_NE(weak.promote(), nullptr);
    Parcel reply;
    ASSERT_EQ(call(kDropHeld, &reply), NO_ERROR);
    EXPECT_TRUE(eventually([&] { return weak.promote() == nullptr; }));
}

TEST_F(TransportTest, PeerKeepsALocalObjectAliveUntilItLetsGo) {
    wp<LocalObject> weak;
    {
        sp<LocalObject> local = sp<LocalObject>::make();
        weak = local;
        Parcel reply;
        ASSERT_EQ(call(kHold, &reply, local), NO_ERROR);
        ASSERT_EQ(call(kHold, &reply, local), NO_ERROR);  // held twice
    }
    EXPECT_NE(weak.promote(), nullptr);
    Parcel reply;
    ASSERT_EQ(call(kDropHeld, &reply), NO_ERROR);
    EXPECT_TRUE(eventually([&] { return weak.promote() == nullptr; }));
}

TEST_F(TransportTest, PeerDeathReleasesTheObjectsItHeld) {
    wp<LocalObject> weak;
    {
        sp<LocalObject> local = sp<LocalObject>::make();
        weak = local;
        Parcel reply;
        ASSERT_EQ(call(kHold, &reply, local), NO_ERROR);
    }
    EXPECT_NE(weak.promote(), nullptr);
    mProcesses[0]->kill(SIGKILL);
    EXPECT_TRUE(eventually([&] { return weak.promote() == nullptr; }));
}

// The one place the two transports differ by design: a socket session carries only the objects
// of its two ends, the driver forwards any object to any process.
TEST_F(TransportTest, ProxyOfAThirdProcessIsRefusedOverSocketsAndForwardedByTheDriver) {
    sp<IBinder> other = startService("rpc.other");
    ASSERT_NE(other, nullptr);
    Parcel reply;
    if (!overKernelDriver()) {
        EXPECT_EQ(call(kHold, &reply, other), INVALID_OPERATION);
        // The connection is still good.
        EXPECT_EQ(mService->pingBinder(), NO_ERROR);
        return;
    }
    // Through the service and back: the third process's object arrives as the same proxy and
    // answers calls.
    ASSERT_EQ(call(kReturnBinder, &reply, other), NO_ERROR);
    sp<IBinder> returned = reply.readStrongBinder();
    EXPECT_EQ(returned, other);
    ASSERT_NE(returned, nullptr);
    Parcel data, echo;
    data.writeString8(String8("via a third process"));
    ASSERT_EQ(returned->transact(kEcho, data, &echo), NO_ERROR);
    EXPECT_EQ(echo.readString8(), String8("via a third process"));
    // The service itself holds and then drops the proxy it was given.
    ASSERT_EQ(call(kHold, &reply, other), NO_ERROR);
    ASSERT_EQ(call(kDropHeld, &reply), NO_ERROR);
    EXPECT_EQ(other->pingBinder(), NO_ERROR);
}

// A proxy holds one strong and one weak reference on its handle, and gives both back when it
// goes, so the driver forgets the handle.
TEST_F(TransportTest, OverTheDriverAProxyHoldsAStrongAndAWeakReferenceUntilItGoes) {
    if (!overKernelDriver()) GTEST_SKIP() << "the driver's reference counts";
    if (!haveDriverDebugfs()) GTEST_SKIP() << "no binder debugfs";
    sp<IBinder> object;
    {
        Parcel reply;
        ASSERT_EQ(call(kGetServiceObject, &reply), NO_ERROR);
        object = reply.readStrongBinder();
    }
    ASSERT_NE(object, nullptr);
    ASSERT_NE(object->remoteBinder(), nullptr);
    const uint64_t handle = object->remoteBinder()->remoteId();
    // The reply's buffer, and the driver's reference that came with it, is given back with this
    // thread's next command.
    ASSERT_EQ(mService->pingBinder(), NO_ERROR);
    EXPECT_EQ(driverReferenceCounts(handle), "s 1 w 1");
    object.clear();
    EXPECT_EQ(driverReferenceCounts(handle), "");
}

TEST_F(TransportTest, OversizeParcelsGiveFailedTransaction) {
    Parcel data, reply;
    void* room = data.writeInplace(1024 * 1024 + 16);
    ASSERT_NE(room, nullptr);
    memset(room, 0, 1024 * 1024 + 16);
    EXPECT_EQ(mService->transact(kEcho, data, &reply), FAILED_TRANSACTION);
    Parcel empty, hugeReply;
    EXPECT_EQ(mService->transact(kHugeReply, empty, &hugeReply), FAILED_TRANSACTION);
    EXPECT_EQ(hugeReply.dataSize(), 0u);
    EXPECT_EQ(mService->pingBinder(), NO_ERROR);
}

TEST_F(TransportTest, DumpWritesToTheDescriptorThatTravelled) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    Vector<String16> args;
    args.add(String16("one"));
    args.add(String16("two"));
    EXPECT_EQ(mService->dump(fds[1], args), NO_ERROR);
    close(fds[1]);
    char buffer[256] = {};
    ssize_t n = read(fds[0], buffer, sizeof buffer - 1);
    close(fds[0]);
    ASSERT_GT(n, 0);
    EXPECT_STREQ(buffer, "dump of rpc_service: one two\n");
}

TEST_F(TransportTest, DumpToolPrintsTheServiceDump) {
    TestProcess tool("binder-dump", {"rpc.test", "--all", "x"});
    EXPECT_EQ(tool.waitForLine("dump of"), "dump of rpc_service: --all x");
    EXPECT_EQ(tool.wait(), 0);

    TestProcess missing("binder-dump", {"no.such.service"});
    EXPECT_TRUE(missing.drain().empty());
    int status = missing.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
}

// The backend is each process's own setting: a process told to use a binder device it cannot
// open finds nothing, and says why, whatever the others use.
TEST(TransportBackend, ADeviceThatCannotBeOpenedFindsNothingAndSaysWhy) {
    TestProcess tool("/bin/sh",
                     {"-c", "BINDER_DEVICE=/dev/no-such-binder " +
                                    volume::test::binPath("binder-dump") + " rpc.test 2>&1"});
    EXPECT_FALSE(tool.waitForLine("cannot open binder device /dev/no-such-binder").empty());
    const int status = tool.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

TEST_F(TransportTest, RegistryListsChecksAndWaits) {
    sp<IServiceManager> sm = defaultServiceManager();
    EXPECT_EQ(sm->checkService(String16("absent")), nullptr);
    Vector<String16> names = sm->listServices();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(String8(names[0]), String8("rpc.test"));

    // A name published after the lookup started is found by getService.
    TestProcess late("rpc_service", {"rpc.late"});
    EXPECT_NE(sm->getService(String16("rpc.late")), nullptr);

    // Names that cannot be file names are refused.
    EXPECT_EQ(sm->addService(String16("a/b"), sp<LocalObject>::make()), BAD_VALUE);
    EXPECT_EQ(sm->addService(String16("x"), nullptr), BAD_VALUE);
}

TEST_F(TransportTest, RegistryNameOfALiveProcessIsNotTaken) {
    sp<IServiceManager> sm = defaultServiceManager();
    EXPECT_EQ(sm->addService(String16("rpc.test"), sp<LocalObject>::make()), ALREADY_EXISTS);
    // Published here, the name gives this process its own object.
    sp<LocalObject> local = sp<LocalObject>::make();
    ASSERT_EQ(sm->addService(String16("rpc.mine"), local), NO_ERROR);
    EXPECT_EQ(sm->checkService(String16("rpc.mine")), sp<IBinder>(local));
}

}  // namespace
