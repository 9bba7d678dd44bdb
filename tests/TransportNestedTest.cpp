// Calls back and forth with one binder thread on each side: a service calling a client's object
// while serving the client, the client calling the service from inside that callback, and
// callbacks from a thread of the service that is not a binder thread.

#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include <binder/Binder.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <gtest/gtest.h>
#include <utils/String8.h>

#include "RpcService.h"
#include "TestProcess.h"
#include "helpers/rpc_codes.h"

using namespace android;
using namespace rpc_test;
using volume::test::eventually;
using volume::test::ScopedServiceDir;
using volume::test::startRpcService;
using volume::test::TestProcess;

namespace {

// Answers kCallback(x) with x + 1 after calling the service back, and records what it saw.
class Callback : public BBinder {
public:
    explicit Callback(sp<IBinder> service) : mService(std::move(service)) {}

    std::atomic<int> calls{0};
    std::atomic<pid_t> callerBefore{0};
    std::atomic<pid_t> callerAfter{0};
    std::atomic<bool> callBackWorked{false};
    std::atomic<pid_t> clearedPid{0};
    std::atomic<pid_t> restoredPid{0};

protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        if (code != kCallback) return BBinder::onTransact(code, data, reply, flags);
        int32_t x = data.readInt32();
        callerBefore = IPCThreadState::self()->getCallingPid();
        if ((flags & FLAG_ONEWAY) == 0) {
            Parcel request, answer;
            request.writeString8(String8("from the callback"));
            callBackWorked = mService->transact(kEcho, request, &answer) == NO_ERROR &&
                             answer.readString8() == String8("from the callback");
        }
        callerAfter = IPCThreadState::self()->getCallingPid();
        int64_t token = IPCThreadState::self()->clearCallingIdentity();
        clearedPid = IPCThreadState::self()->getCallingPid();
        IPCThreadState::self()->restoreCallingIdentity(token);
        restoredPid = IPCThreadState::self()->getCallingPid();
        ++calls;
        return reply->writeInt32(x + 1);
    }

private:
    const sp<IBinder> mService;
};

// Runs `action` on a thread of its own while it is called back (kCallback), and answers once
// that thread is done.
class CallsBackFromAnotherThread : public BBinder {
public:
    explicit CallsBackFromAnotherThread(std::function<void()> action)
        : mAction(std::move(action)) {}

protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        if (code != kCallback) return BBinder::onTransact(code, data, reply, flags);
        std::thread(mAction).join();
        return reply->writeInt32(data.readInt32() + 1);
    }

private:
    const std::function<void()> mAction;
};

class TransportNestedTest : public testing::Test {
protected:
    void SetUp() override {
        // One binder thread here; the service runs with one as well.
        ASSERT_EQ(ProcessState::self()->setThreadPoolMaxThreadCount(1), NO_ERROR);
        ProcessState::self()->startThreadPool();
        std::string ready;
        mService = startRpcService({"rpc.n", "--threads", "1"}, &mProcess, &ready);
        ASSERT_NE(mService, nullptr);
        mServicePid = std::stoi(ready.substr(6));
        mCallback = sp<Callback>::make(mService);
    }

    int32_t callWithCallback(uint32_t code, int32_t x, status_t* status) {
        Parcel data, reply;
        data.writeStrongBinder(mCallback);
        data.writeInt32(x);
        *status = mService->transact(code, data, &reply);
        return reply.readInt32();
    }

    ScopedServiceDir mDir;
    std::unique_ptr<TestProcess> mProcess;
    pid_t mServicePid = 0;
    sp<IBinder> mService;
    sp<Callback> mCallback;
};

TEST_F(TransportNestedTest, CallbackWhileServingCanCallTheServiceBack) {
    status_t status;
    EXPECT_EQ(callWithCallback(kCallBackNested, 41, &status), 42);
    EXPECT_EQ(status, NO_ERROR);
    EXPECT_EQ(mCallback->calls, 1);
    EXPECT_TRUE(mCallback->callBackWorked);
    // The callback saw the service as its caller, before and after its own nested call.
    EXPECT_EQ(mCallback->callerBefore, mServicePid);
    EXPECT_EQ(mCallback->callerAfter, mServicePid);
    EXPECT_EQ(mCallback->clearedPid, getpid());
    EXPECT_EQ(mCallback->restoredPid, mServicePid);
    EXPECT_EQ(IPCThreadState::self()->getCallingPid(), getpid());
}

TEST_F(TransportNestedTest, CallbackFromANonBinderThreadOfTheService) {
    status_t status;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(callWithCallback(kCallBackFromOtherThread, i, &status), i + 1);
        EXPECT_EQ(status, NO_ERROR);
    }
    EXPECT_EQ(mCallback->calls, 3);
    EXPECT_TRUE(mCallback->callBackWorked);
    EXPECT_EQ(mCallback->callerBefore, mServicePid);
}

// While the service's only thread waits for a callback's answer on the channel of this
// process's call, another thread of this process sends a one-way call, or drops the last proxy
// of a service object (a release): neither may be read by the waiting thread and run there,
// inside the call it serves.
TEST_F(TransportNestedTest, OnewayFramesAreNotServedInsideACallWaitingForItsCallback) {
    struct Case {
        const char* name;
        const char* line;  // what the service prints where the frame ran
    };
    for (const Case& c :
         {Case{"a one-way call", "nested probe"}, Case{"a release", "new object gone nested"}}) {
        SCOPED_TRACE(c.name);
        sp<IBinder> object;
        {
            Parcel none, reply;
            ASSERT_EQ(mService->transact(kNewObject, none, &reply), NO_ERROR);
            object = reply.readStrongBinder();
        }
        ASSERT_NE(object, nullptr);
        const bool oneway = std::string(c.name) == "a one-way call";
        auto callback = sp<CallsBackFromAnotherThread>::make([&] {
            if (oneway) {
                Parcel data;
                EXPECT_EQ(mService->transact(kNestedProbe, data, nullptr, IBinder::FLAG_ONEWAY),
                          NO_ERROR);
            } else {
                object.clear();
            }
        });
        Parcel data, reply;
        data.writeStrongBinder(callback);
        data.writeInt32(1);
        ASSERT_EQ(mService->transact(kCallBackNested, data, &reply), NO_ERROR);
        EXPECT_EQ(reply.readInt32(), 2);
        EXPECT_EQ(mProcess->waitForLine(c.line), std::string(c.line) + " 0");
        if (object != nullptr) {
            object.clear();
            EXPECT_FALSE(mProcess->waitForLine("new object gone").empty());
        }
    }
}

TEST_F(TransportNestedTest, OnewayCallbackRunsOnTheClientsBinderThread) {
    Parcel data, reply;
    data.writeStrongBinder(mCallback);
    ASSERT_EQ(mService->transact(kOnewayCallBack, data, &reply), NO_ERROR);
    EXPECT_TRUE(eventually([&] { return mCallback->calls.load() == 1; }));
    EXPECT_EQ(mCallback->callerBefore, 0);
}

}  // namespace
