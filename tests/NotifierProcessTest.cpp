// The notifier between real processes: this test process plays the service, holding a
// VolumeManagerNotifierWapper around the binder that a notifier_client process hands it; the
// client's handler prints what reaches it.
#include <volume/IVolumeManagerNotifier.h>
#include <volume/Volume.h>
#include <volume/VolumeManagerNotifierWapper.h>

#include <gtest/gtest.h>

#include <binder/Binder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RecordingNotifier.h"
#include "TestProcess.h"
#include "VolumeTexts.h"

namespace {

using android::IBinder;
using android::Parcel;
using android::sp;
using android::status_t;
using volume::IVolumeManagerNotifier;
using volume::VolumeItf;
using volume::VolumeManagerNotifierWapper;
using volume::test::RecordingNotifier;
using volume::test::ScopedServiceDir;
using volume::test::TestProcess;

constexpr auto kTimeout = std::chrono::seconds(10);

// Receives the clients' notifier binders: code 1 carries one binder.
class Collector : public android::BBinder {
public:
    // Waits up to kTimeout for a binder to arrive and takes it out; null on timeout.
    sp<IBinder> take() {
        std::unique_lock<std::mutex> lock(mMutex);
        mArrived.wait_for(lock, kTimeout, [this] { return mBinder != nullptr; });
        sp<IBinder> binder = mBinder;
        mBinder.clear();
        return binder;
    }

protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        if (code != FIRST_CALL_TRANSACTION) return BBinder::onTransact(code, data, reply, flags);
        sp<IBinder> binder = data.readStrongBinder();
        if (binder == nullptr) return android::BAD_VALUE;
        std::lock_guard<std::mutex> lock(mMutex);
        mBinder = binder;
        mArrived.notify_all();
        return android::NO_ERROR;
    }

private:
    std::mutex mMutex;
    std::condition_variable mArrived;
    sp<IBinder> mBinder;
};

const std::vector<std::string> kEight = {"sda1",          "1234-ABCD", "DATA",      "vfat",
                                         "/storage/sda1", "/dev/sda1", "/mnt/sda1", "/dev/sda"};

sp<VolumeItf> makeVolume() {
    return volume::test::makeVolume(kEight);
}

std::string joined(const std::vector<std::string>& texts) {
    std::string line = texts[0];
    for (size_t i = 1; i < texts.size(); ++i) line += "|" + texts[i];
    return line;
}

// A private registry with this process's collector published in it, and one client process
// started against it whose notifier binder has arrived.
class NotifierProcessTest : public testing::Test {
protected:
    static void SetUpTestSuite() { android::ProcessState::self()->startThreadPool(); }

    void SetUp() override {
        mCollector = sp<Collector>::make();
        ASSERT_EQ(android::NO_ERROR, android::defaultServiceManager()->addService(
                                             android::String16("notifier-collector"), mCollector));
    }

    // Starts a client whose handler answers `result`, in `mode` (see notifier_client), and
    // returns the binder it handed over.
    sp<IBinder> startClient(int result, const std::string& mode) {
        mClient = std::make_unique<TestProcess>(
                "notifier_client", std::vector<std::string>{std::to_string(result), mode});
        sp<IBinder> binder = mCollector->take();
        EXPECT_NE(nullptr, binder.get()) << "the client handed over no binder";
        return binder;
    }

    TestProcess& client() { return *mClient; }

    ScopedServiceDir mServiceDir;
    sp<Collector> mCollector;
    std::unique_ptr<TestProcess> mClient;
};

TEST_F(NotifierProcessTest, EventsReachTheClientsHandlerIntactAndItsResultComesBack) {
    sp<IBinder> binder = startClient(-5, "keep");
    ASSERT_NE(nullptr, binder.get());
    ASSERT_EQ(nullptr, binder->localBinder());  // a proxy of the client's stub

    sp<VolumeManagerNotifierWapper> wrapper = sp<VolumeManagerNotifierWapper>::make(binder);
    sp<VolumeItf> volume = makeVolume();
    EXPECT_EQ(-5, wrapper->attach(volume));
    EXPECT_EQ("attach " + joined(kEight), client().waitForLine("attach "));
    EXPECT_EQ(-5, wrapper->detach(volume));
    EXPECT_EQ("detach " + joined(kEight), client().waitForLine("detach "));
    EXPECT_EQ(-5, wrapper->onEvent(0xffffffffu, -1));
    EXPECT_EQ("onEvent 4294967295 -1", client().waitForLine("onEvent "));

    // The service-side proxy stage on its own.
    sp<IVolumeManagerNotifier> proxy = IVolumeManagerNotifier::asInterface(binder);
    ASSERT_NE(nullptr, dynamic_cast<volume::BpVolumeManagerNotifier*>(proxy.get()));
    EXPECT_EQ(-5, proxy->onEvent(7, 8));
    EXPECT_EQ("onEvent 7 8", client().waitForLine("onEvent 7"));
}

TEST_F(NotifierProcessTest, CallsToADeadClientReturnZero) {
    sp<IBinder> binder = startClient(-5, "keep");
    ASSERT_NE(nullptr, binder.get());
    sp<VolumeManagerNotifierWapper> wrapper = sp<VolumeManagerNotifierWapper>::make(binder);
    ASSERT_EQ(-5, wrapper->onEvent(1, 1));

    client().kill(SIGKILL);
    int status = client().wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    sp<VolumeItf> volume = makeVolume();
    EXPECT_EQ(0, wrapper->onEvent(1, 1));
    EXPECT_EQ(0, wrapper->attach(volume));
    EXPECT_EQ(0, wrapper->detach(volume));
}

TEST_F(NotifierProcessTest, AWrapperAroundABinderOfItsOwnProcessCallsTheHandlerDirectly) {
    sp<RecordingNotifier> handler = sp<RecordingNotifier>::make(-5);
    sp<volume::BnVolumeManagerNotifier> stub = sp<volume::BnVolumeManagerNotifier>::make(handler);
    ASSERT_EQ(android::NO_ERROR, android::defaultServiceManager()->addService(
                                         android::String16("own-notifier"), stub));
    sp<IBinder> binder =
            android::defaultServiceManager()->getService(android::String16("own-notifier"));
    ASSERT_EQ(stub.get(), binder.get());

    sp<VolumeManagerNotifierWapper> wrapper = sp<VolumeManagerNotifierWapper>::make(binder);
    sp<VolumeItf> volume = makeVolume();
    EXPECT_EQ(-5, wrapper->attach(volume));
    // No transaction on the way: the caller's own volume, on the caller's thread.
    ASSERT_EQ(1u, handler->calls.size());
    EXPECT_EQ(volume.get(), handler->calls[0].volume.get());
    EXPECT_EQ(std::this_thread::get_id(), handler->calls[0].thread);
}

// The client lets go first: the service's hold alone keeps the stub (and handler) serving, and
// dropping the wrapper then releases them in the client.
TEST_F(NotifierProcessTest, TheWrappersHoldKeepsTheClientsStubUntilTheWrapperGoes) {
    sp<IBinder> binder = startClient(-5, "release");
    ASSERT_NE(nullptr, binder.get());
    sp<VolumeManagerNotifierWapper> wrapper = sp<VolumeManagerNotifierWapper>::make(binder);
    binder.clear();
    ASSERT_NE("", client().waitForLine("client released stub"));

    EXPECT_EQ(-5, wrapper->onEvent(2, 3));
    EXPECT_EQ("onEvent 2 3", client().waitForLine("onEvent "));

    wrapper.clear();
    EXPECT_EQ("handler destroyed", client().waitForLine("handler destroyed"));
}

// The service lets go first: once the wrapper is gone, the client's own release is the last.
TEST_F(NotifierProcessTest, DroppingTheWrapperLeavesTheStubToTheClientAlone) {
    sp<IBinder> binder = startClient(-5, "signal");
    ASSERT_NE(nullptr, binder.get());
    ASSERT_NE("", client().waitForLine("handed over"));
    sp<VolumeManagerNotifierWapper> wrapper = sp<VolumeManagerNotifierWapper>::make(binder);
    binder.clear();
    ASSERT_EQ(-5, wrapper->onEvent(4, 5));
    wrapper.clear();

    client().kill(SIGUSR1);
    EXPECT_EQ("handler destroyed", client().waitForLine("handler destroyed"));
}

}  // namespace
