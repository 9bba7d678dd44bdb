// The notifier registry: registration, removal, death notices, and the requests a client can
// get wrong. The in-process cases use a stand-in for a remote notifier binder whose death links
// the test controls; the cross-process cases run real client processes.

#include <volume/IVolumeManager.h>

#include <binder/Binder.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <utils/Errors.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <volume/IVolumeManagerNotifier.h>
#include <volume/Volume.h>

#include "LogCapture.h"

using android::BBinder;
using android::IBinder;
using android::Parcel;
using android::sp;
using android::status_t;
using android::String16;
using android::String8;
using android::Vector;
using android::wp;

namespace volume {
namespace {

class FakeImpl : public VolumeManagerImplItf {
public:
    explicit FakeImpl(std::atomic<bool>* destroyed = nullptr) : mDestroyed(destroyed) {}
    ~FakeImpl() override {
        if (mDestroyed) *mDestroyed = true;
    }
    sp<VolumeManagerNotifierItf> notifier;

    int startup() override { return 0; }
    int shutdown() override { return 0; }
    void setNotifier(const sp<VolumeManagerNotifierItf>& n) override { notifier = n; }
    int getVolumeCount() override { return 0; }
    sp<VolumeItf> getVolume(unsigned int) override { return new Volume(); }
    String8 getServerVersion() override { return String8("test"); }
    void dump(const Vector<String16>&, String8&) override {}

private:
    std::atomic<bool>* mDestroyed;
};

// A client's handler: counts the events it receives and answers with their value.
class CountingHandler : public virtual VolumeManagerNotifierItf {
public:
    std::atomic<int> events{0};
    int attach(const sp<VolumeItf>&) override { return ++events, 0; }
    int detach(const sp<VolumeItf>&) override { return ++events, 0; }
    int onEvent(unsigned int, int value) override { return ++events, value; }
};

// Looks like a proxy of a notifier in another process: calls reach a local notifier stub through
// its transact, and the death link is the test's to trigger. Like the platform, it holds a linked
// recipient weakly.
class FakeRemoteBinder : public IBinder {
public:
    explicit FakeRemoteBinder(const sp<CountingHandler>& handler)
        : mTarget(new BnVolumeManagerNotifier(handler)) {}
    status_t linkResult = android::NO_ERROR;
    int links = 0;
    int unlinks = 0;

    const String16& getInterfaceDescriptor() const override {
        return mTarget->getInterfaceDescriptor();
    }
    bool isBinderAlive() const override { return true; }
    status_t pingBinder() override { return android::NO_ERROR; }
    status_t dump(int, const Vector<String16>&) override { return android::NO_ERROR; }
    status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        return mTarget->transact(code, data, reply, flags);
    }
    status_t linkToDeath(const sp<DeathRecipient>& recipient, void*, uint32_t) override {
        std::lock_guard<std::mutex> lock(mMutex);
        ++links;
        if (linkResult == android::NO_ERROR) mRecipient = recipient;
        return linkResult;
    }
    status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void*, uint32_t,
                           wp<DeathRecipient>*) override {
        std::lock_guard<std::mutex> lock(mMutex);
        ++unlinks;
        if (mRecipient == nullptr || recipient != mRecipient) return android::NAME_NOT_FOUND;
        mRecipient.clear();
        return android::NO_ERROR;
    }
    // The linked recipient, strongly, as the platform holds it while it delivers a notice.
    sp<DeathRecipient> recipient() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRecipient.promote();
    }
    // The owning process dies: the linked recipient (if any) is told once.
    void die() {
        sp<DeathRecipient> r = recipient();
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mRecipient.clear();
        }
        if (r != nullptr) r->binderDied(wp<IBinder>(this));
    }

private:
    std::mutex mMutex;
    sp<BBinder> mTarget;
    wp<DeathRecipient> mRecipient;
};

struct Client {
    sp<CountingHandler> handler = new CountingHandler();
    sp<FakeRemoteBinder> binder = new FakeRemoteBinder(handler);
};

std::string dumpOf(const sp<BnVolumeManager>& stub, const std::vector<std::string>& args) {
    int fds[2];
    EXPECT_EQ(0, pipe(fds));
    Vector<String16> list;
    for (const auto& a : args) list.push_back(String16(a.c_str()));
    EXPECT_EQ(android::NO_ERROR, stub->dump(fds[1], list));
    close(fds[1]);
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
    close(fds[0]);
    return out;
}

// The number of registrations as the dump reports them.
std::string registrySizeLine(const sp<BnVolumeManager>& stub) {
    std::string dump = dumpOf(stub, {"notifier"});
    size_t start = dump.find("notifier size[");
    if (start == std::string::npos) return dump;
    return dump.substr(start, dump.find('\n', start) - start);
}

class InProcessRegistryTest : public testing::Test {
protected:
    int event(int value) { return mImpl->notifier->onEvent(1, value); }

    sp<FakeImpl> mImpl = new FakeImpl();
    sp<BnVolumeManager> mStub = new BnVolumeManager(mImpl);
    const std::string mPidText = std::to_string(getpid());
};

TEST_F(InProcessRegistryTest, RegistrationLinksDeliversAndRemovalUndoesAll) {
    Client a;
    ASSERT_EQ(0, mStub->addNotifier(a.binder));
    EXPECT_EQ(1, a.binder->links);
    EXPECT_EQ("notifier size[1]", registrySizeLine(mStub));
    EXPECT_NE(std::string::npos, dumpOf(mStub, {"notifier"}).find("pid[" + mPidText + "] \n"));
    EXPECT_EQ(55, event(55));
    EXPECT_EQ(1, a.handler->events.load());

    wp<IBinder::DeathRecipient> recipient = a.binder->recipient();
    ASSERT_NE(nullptr, recipient.promote().get());
    ASSERT_EQ(0, mStub->removeNotifier(a.binder));
    EXPECT_EQ(1, a.binder->unlinks);
    EXPECT_EQ(nullptr, a.binder->recipient().get()) << "the link is gone";
    EXPECT_EQ(nullptr, recipient.promote().get()) << "the recipient is destroyed";
    EXPECT_EQ("notifier size[0]", registrySizeLine(mStub));
    EXPECT_EQ(0, event(66));
    EXPECT_EQ(1, a.handler->events.load());
}

TEST_F(InProcessRegistryTest, RefusedRequestsLeaveTheRegistrationAsItWas) {
    Client a, b;
    EXPECT_EQ(android::NAME_NOT_FOUND, mStub->removeNotifier(a.binder)) << "not registered";
    ASSERT_EQ(0, mStub->addNotifier(a.binder));
    struct Case {
        const char* name;
        int (*call)(BnVolumeManager&, const sp<IBinder>&);
        sp<IBinder> binder;
        int status;
    };
    auto add = [](BnVolumeManager& s, const sp<IBinder>& x) { return s.addNotifier(x); };
    auto remove = [](BnVolumeManager& s, const sp<IBinder>& x) { return s.removeNotifier(x); };
    const Case cases[] = {
            {"add null", add, nullptr, android::BAD_VALUE},
            {"remove null", remove, nullptr, android::BAD_VALUE},
            {"add the same binder again", add, a.binder, android::ALREADY_EXISTS},
            {"add another binder", add, b.binder, android::ALREADY_EXISTS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.status, c.call(*mStub, c.binder));
        EXPECT_EQ("notifier size[1]", registrySizeLine(mStub));
    }
    EXPECT_EQ(1, a.binder->links);
    EXPECT_EQ(0, a.binder->unlinks);
    EXPECT_EQ(0, b.binder->links);
    EXPECT_NE(nullptr, a.binder->recipient().get()) << "the original link stays";
    EXPECT_EQ(9, event(9));
    EXPECT_EQ(1, a.handler->events.load()) << "still registered, and once";
    EXPECT_EQ(0, b.handler->events.load());
}

TEST_F(InProcessRegistryTest, RemovalWithAnotherBinderUnlinksTheRegisteredOne) {
    Client a, other;
    ASSERT_EQ(0, mStub->addNotifier(a.binder));
    ASSERT_EQ(0, mStub->removeNotifier(other.binder));
    EXPECT_EQ(1, a.binder->unlinks);
    EXPECT_EQ(0, other.binder->unlinks);
    EXPECT_EQ(nullptr, a.binder->recipient().get());
    EXPECT_EQ("notifier size[0]", registrySizeLine(mStub));

    // A later registration is safe from the first binder's death.
    Client c;
    ASSERT_EQ(0, mStub->addNotifier(c.binder));
    a.binder->die();
    EXPECT_EQ("notifier size[1]", registrySizeLine(mStub));
    EXPECT_EQ(3, event(3));
    EXPECT_EQ(1, c.handler->events.load());
}

TEST_F(InProcessRegistryTest, DeathNoticeEndsTheRegistrationAndLogsThePid) {
    Client a;
    ASSERT_EQ(0, mStub->addNotifier(a.binder));
    {
        volume::test::LogCapture capture;
        a.binder->die();
        auto records = capture.records();
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ(ANDROID_LOG_WARN, records[0].priority);
        EXPECT_EQ("IVolumeManager", records[0].tag);
        EXPECT_EQ("Application PID[" + mPidText + "] die", records[0].message);
    }
    EXPECT_EQ("notifier size[0]", registrySizeLine(mStub));
    EXPECT_EQ(0, event(4));
    EXPECT_EQ(0, a.handler->events.load());

    Client again;
    ASSERT_EQ(0, mStub->addNotifier(again.binder)) << "the process id may register anew";
    EXPECT_EQ(5, event(5));
}

TEST_F(InProcessRegistryTest, StaleDeathNoticeRemovesNothing) {
    Client a;
    ASSERT_EQ(0, mStub->addNotifier(a.binder));
    // The platform is about to deliver a's death notice when the removal gets in first.
    sp<IBinder::DeathRecipient> inFlight = a.binder->recipient();
    ASSERT_NE(nullptr, inFlight.get());
    ASSERT_EQ(0, mStub->removeNotifier(a.binder));
    inFlight->binderDied(wp<IBinder>(a.binder.get()));
    EXPECT_EQ("notifier size[0]", registrySizeLine(mStub));

    // And once the process id has registered anew, the old notice leaves the new registration.
    Client b;
    ASSERT_EQ(0, mStub->addNotifier(b.binder));
    inFlight->binderDied(wp<IBinder>(a.binder.get()));
    EXPECT_EQ("notifier size[1]", registrySizeLine(mStub));
    EXPECT_EQ(8, event(8));
    EXPECT_EQ(1, b.handler->events.load());
    ASSERT_EQ(0, mStub->removeNotifier(b.binder));
}

TEST_F(InProcessRegistryTest, FailedDeathLinkUndoesTheRegistration) {
    Client dead;
    dead.binder->linkResult = android::DEAD_OBJECT;
    EXPECT_EQ(android::DEAD_OBJECT, mStub->addNotifier(dead.binder));
    EXPECT_EQ("notifier size[0]", registrySizeLine(mStub));
    EXPECT_EQ(0, event(1));
    EXPECT_EQ(0, dead.handler->events.load());

    Client alive;
    ASSERT_EQ(0, mStub->addNotifier(alive.binder)) << "the process id is free again";
    EXPECT_EQ(2, event(2));
}

TEST_F(InProcessRegistryTest, NotifierOfTheServiceProcessRegistersFully) {
    sp<CountingHandler> handler = new CountingHandler();
    sp<IBinder> local = new BnVolumeManagerNotifier(handler);  // cannot be linked
    ASSERT_EQ(0, mStub->addNotifier(local));
    EXPECT_EQ("notifier size[1]", registrySizeLine(mStub));
    EXPECT_EQ(6, event(6));
    EXPECT_EQ(1, handler->events.load());
    EXPECT_EQ(android::ALREADY_EXISTS, mStub->addNotifier(local));
    ASSERT_EQ(0, mStub->removeNotifier(local));
    EXPECT_EQ("notifier size[0]", registrySizeLine(mStub));
}

TEST(InProcessRegistry, StubOutlivesTheServicesReferenceWhileAClientIsRegistered) {
    std::atomic<bool> implDestroyed{false};
    sp<FakeImpl> impl = new FakeImpl(&implDestroyed);
    sp<VolumeManagerNotifierItf> fanOut;
    Client a;
    wp<BnVolumeManager> weakStub;
    {
        sp<BnVolumeManager> stub = new BnVolumeManager(impl);
        ASSERT_EQ(0, stub->addNotifier(a.binder));
        weakStub = stub;
        fanOut = impl->notifier;
        impl.clear();
    }
    EXPECT_NE(nullptr, weakStub.promote().get()) << "the registration keeps the stub";
    EXPECT_FALSE(implDestroyed.load());
    EXPECT_EQ(11, fanOut->onEvent(1, 11)) << "and it keeps serving";
    a.binder->die();
    EXPECT_EQ(nullptr, weakStub.promote().get()) << "gone with the registration";
    EXPECT_TRUE(implDestroyed.load());
    EXPECT_EQ(0, fanOut->onEvent(1, 12));
}

TEST(InProcessRegistry, RemovalAsTheLastOwnerReleasesTheStubAfterwards) {
    std::atomic<bool> implDestroyed{false};
    Client a;
    sp<IVolumeManager> manager;
    {
        sp<BnVolumeManager> stub = new BnVolumeManager(new FakeImpl(&implDestroyed));
        ASSERT_EQ(0, stub->addNotifier(a.binder));
        manager = stub;
    }
    // The caller's own reference is the only other one; dropping it after the call ends the stub.
    EXPECT_EQ(0, manager->removeNotifier(a.binder));
    EXPECT_FALSE(implDestroyed.load());
    manager.clear();
    EXPECT_TRUE(implDestroyed.load());
}

}  // namespace
}  // namespace volume
