// The service stub on its own: construction hands the fan-out notifier to the implementation,
// the five forwarding calls, destruction, and the fatal precondition checks.

#include <volume/IVolumeManager.h>

#include <gtest/gtest.h>
#include <utils/Errors.h>

#include <atomic>
#include <climits>
#include <string>
#include <vector>

#include <volume/IVolumeManagerNotifier.h>
#include <volume/Volume.h>

#include "FakeVolumeManager.h"
#include "RecordingNotifier.h"

using android::IBinder;
using android::sp;
using android::String16;
using android::String8;
using android::Vector;
using android::wp;

namespace volume {
namespace {

using test::CountingNotifier;
using test::FakeVolumeManager;

// Drives BnVolumeManager directly, with a FakeVolumeManager that records the calls it gets and
// returns preset results. Constructing the stub gives the fake a notifier; an event sent into that
// notifier comes out at the handlers registered with the stub at that moment, so a test can follow
// the way from the implementation back to a client. The tests share no state, as each builds its
// own objects. The death tests match the source file name, the constructor's signature and the
// asserted expression, so renaming a parameter in IVolumeManager.cpp breaks them.
TEST(VolumeManagerStub, ConstructionHandsTheFanOutNotifierToTheImplementationOnce) {
    sp<FakeVolumeManager> impl = new FakeVolumeManager();
    sp<BnVolumeManager> stub = new BnVolumeManager(impl);
    EXPECT_EQ(1, impl->setNotifierCalls);
    ASSERT_NE(nullptr, impl->notifier.get());
    EXPECT_NE(nullptr, dynamic_cast<VolumeManagerNotifierProxy*>(impl->notifier.get()));
    EXPECT_EQ(0, impl->notifier->onEvent(1, 1)) << "nobody registered yet";
    EXPECT_TRUE(impl->calls.empty());

    // The notifier the implementation holds is the one the registry feeds.
    sp<CountingNotifier> handler = new CountingNotifier();
    sp<IBinder> binder = new BnVolumeManagerNotifier(handler);
    ASSERT_EQ(0, stub->addNotifier(binder));
    // The same path gave 0 while the registry was empty, so a result other than 0 shows that a
    // registered handler was reached.
    EXPECT_EQ(42, impl->notifier->onEvent(1, 42));
    EXPECT_EQ(1, handler->events.load());
    ASSERT_EQ(0, stub->removeNotifier(binder));
    // Still one: adding and removing a client changes the registry behind the notifier, not the
    // notifier itself.
    EXPECT_EQ(1, impl->setNotifierCalls);
}

TEST(VolumeManagerStub, ForwardingCallsReturnTheImplementationsResultsUnchanged) {
    sp<FakeVolumeManager> impl = new FakeVolumeManager();
    impl->startupResult = -5;
    impl->shutdownResult = INT_MIN;
    impl->countResult = 3;
    impl->volume = new Volume();
    impl->version = String8("version 7");
    sp<BnVolumeManager> stub = new BnVolumeManager(impl);

    EXPECT_EQ(-5, stub->startup());
    EXPECT_EQ(INT_MIN, stub->shutdown());
    EXPECT_EQ(3, stub->getVolumeCount());
    // Pointers are compared, so a stub that returned an equal copy would fail.
    EXPECT_EQ(impl->volume.get(), stub->getVolume(7).get());
    EXPECT_EQ(7u, impl->lastIndex) << "no range check";
    EXPECT_EQ(impl->volume.get(), stub->getVolume(0xffffffffu).get());
    EXPECT_EQ(0xffffffffu, impl->lastIndex);
    EXPECT_STREQ("version 7", stub->getServerVersion().c_str());
    EXPECT_EQ(std::vector<std::string>({"startup", "shutdown", "getVolumeCount", "getVolume",
                                        "getVolume", "getServerVersion"}),
              impl->calls);
}

TEST(VolumeManagerStub, TheFanOutNotifierOutlivesTheStubAndReachesNobody) {
    std::atomic<bool> implDestroyed{false};
    sp<VolumeManagerNotifierItf> kept;
    {
        sp<FakeVolumeManager> impl = new FakeVolumeManager(&implDestroyed);
        wp<BnVolumeManager> weakStub;
        {
            sp<BnVolumeManager> stub = new BnVolumeManager(impl);
            weakStub = stub;
        }
        // The inner scope dropped the one strong reference. If the notifier held the stub
        // strongly, stub, implementation and notifier would form a cycle and promote() would
        // succeed.
        EXPECT_EQ(nullptr, weakStub.promote().get());
        EXPECT_TRUE(impl->calls.empty()) << "the destructor calls nothing on the implementation";
        kept = impl->notifier;
    }
    EXPECT_TRUE(implDestroyed.load()) << "the stub held the implementation";
    ASSERT_NE(nullptr, kept.get());
    // The stub is gone by now, so the notifier must cope without it and give the 0 of an empty
    // registry.
    EXPECT_EQ(0, kept->onEvent(3, 4));
    EXPECT_EQ(0, kept->attach(new Volume()));
    EXPECT_EQ(0, kept->detach(new Volume()));
}

TEST(VolumeManagerStubDeathTest, NullImplementationIsFatal) {
    // The statement runs in a child process whose stderr is matched against a regular expression,
    // hence the escaped parentheses and dots.
    EXPECT_DEATH(
            { sp<BnVolumeManager> stub = new BnVolumeManager(nullptr); },
            "IVolumeManager\\.cpp:[0-9]+: "
            "volume::BnVolumeManager::BnVolumeManager\\(const "
            "android::sp<volume::VolumeManagerImplItf>&\\): Assertion `impl\\.get\\(\\)' failed");
}

TEST(VolumeManagerStubDeathTest, DeathRecipientWithoutManagerIsFatal) {
    EXPECT_DEATH(
            {
                sp<VolumeManagerNotifierDeathRecipient> r =
                        new VolumeManagerNotifierDeathRecipient(nullptr, 12);
            },
            "IVolumeManager\\.cpp:[0-9]+: "
            "volume::VolumeManagerNotifierDeathRecipient::VolumeManagerNotifierDeathRecipient\\("
            "const android::sp<volume::BnVolumeManager>&, int\\): Assertion "
            "`manager\\.get\\(\\)' failed");
}

}  // namespace
}  // namespace volume
