// The notifier registry: registration, removal, death notices, and the requests a client can
// get wrong. The in-process cases use a stand-in for a remote notifier binder whose death links
// the test controls; the cross-process cases run real client processes.

#include <volume/IVolumeManager.h>

#include <binder/Binder.h>
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utils/Errors.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <volume/IVolumeManagerNotifier.h>
#include <volume/Volume.h>
#include <volume/VolumeManagerNotifierProxy.h>

#include "DumpReport.h"
#include "FakeVolumeManager.h"
#include "LogCapture.h"
#include "ManagerClients.h"
#include "RecordingNotifier.h"
#include "RunBounded.h"
#include "TestProcess.h"

using android::BBinder;
using android::IBinder;
using android::Parcel;
using android::sp;
using android::status_t;
using android::String16;
using android::String8;
using android::Vector;
using android::wp;
using volume::test::eventually;
using volume::test::LogCapture;
using volume::test::LogRecord;
using volume::test::ScopedServiceDir;
using volume::test::TestProcess;

namespace volume {
namespace {

using test::CountingNotifier;
using test::dumpOf;
using test::FixedVolumeManager;
using test::ManagerClients;
using test::runBounded;

// Looks like a proxy of a notifier in another process: calls reach a local notifier stub through
// its transact, and the death link is the test's to trigger. Like the platform, it holds a linked
// recipient weakly, and a binder the transport knows dead refuses new links with DEAD_OBJECT.
// Its liveness is the test's to set apart from the notice: the platform knows a binder dead before
// the notice, posted to a binder thread, has run.
class FakeRemoteBinder : public IBinder {
public:
    explicit FakeRemoteBinder(const sp<CountingNotifier>& handler)
        : mTarget(new BnVolumeManagerNotifier(handler)) {}
    status_t linkResult = android::NO_ERROR;
    int links = 0;
    int unlinks = 0;
    std::atomic<bool> alive{true};

    // `work` runs inside the next isBinderAlive() (once), before it answers: what other threads
    // do while the registry asks.
    void duringNextLivenessCheck(std::function<void()> work) {
        std::lock_guard<std::mutex> lock(mMutex);
        mDuringCheck = std::move(work);
    }

    const String16& getInterfaceDescriptor() const override {
        return mTarget->getInterfaceDescriptor();
    }
    bool isBinderAlive() const override {
        std::function<void()> work;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            work.swap(mDuringCheck);
        }
        if (work) work();
        return alive.load();
    }
    status_t pingBinder() override { return android::NO_ERROR; }
    status_t dump(int, const Vector<String16>&) override { return android::NO_ERROR; }
    status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        return mTarget->transact(code, data, reply, flags);
    }
    status_t linkToDeath(const sp<DeathRecipient>& recipient, void*, uint32_t) override {
        std::lock_guard<std::mutex> lock(mMutex);
        ++links;
        const status_t result = alive.load() ? linkResult : android::DEAD_OBJECT;
        if (result == android::NO_ERROR) mRecipient = recipient;
        return result;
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
    mutable std::mutex mMutex;
    sp<BBinder> mTarget;
    wp<DeathRecipient> mRecipient;
    mutable std::function<void()> mDuringCheck;
};

struct Client {
    sp<CountingNotifier> handler = new CountingNotifier();
    sp<FakeRemoteBinder> binder = new FakeRemoteBinder(handler);
};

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

    sp<FixedVolumeManager> mImpl = new FixedVolumeManager();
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
    EXPECT_EQ(0, mStub->removeNotifier(a.binder));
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
    EXPECT_EQ(0, mStub->removeNotifier(c.binder));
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
    EXPECT_EQ(0, mStub->removeNotifier(again.binder));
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

// The registered binder is dead, but its death notice, which the platform posts to a binder
// thread, has not run yet, when the same process id registers again: a client whose connection
// the service dropped came back, or a new process has the id. The dead registration gives way
// and the late notice removes nothing. The cases vary what another thread does while addNotifier
// asks whether the registered binder lives; the nested calls would deadlock if it asked with the
// registry's lock held (runBounded ends the program then).
TEST_F(InProcessRegistryTest, DeadRegistrationWhoseNoticeIsPendingGivesWay) {
    enum class Meanwhile { kNothing, kTheNoticeRuns, kTheProcessRegistersAnother };
    struct Case {
        const char* name;
        Meanwhile meanwhile;
        int status;          // of the new registration
        bool staleUnlinked;  // by the registry, rather than ended by its own notice
    };
    const Case cases[] = {
            {"nothing", Meanwhile::kNothing, 0, true},
            {"the notice runs", Meanwhile::kTheNoticeRuns, 0, false},
            {"a live registration of the process takes the key",
             Meanwhile::kTheProcessRegistersAnother, android::ALREADY_EXISTS, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client dead, caller, other;
        ASSERT_EQ(0, mStub->addNotifier(dead.binder));
        sp<IBinder::DeathRecipient> notice = dead.binder->recipient();
        ASSERT_NE(nullptr, notice.get());
        dead.binder->alive = false;
        int otherStatus = -1;
        if (c.meanwhile == Meanwhile::kTheNoticeRuns) {
            dead.binder->duringNextLivenessCheck(
                    [&] { notice->binderDied(wp<IBinder>(dead.binder.get())); });
        } else if (c.meanwhile == Meanwhile::kTheProcessRegistersAnother) {
            dead.binder->duringNextLivenessCheck(
                    [&] { otherStatus = mStub->addNotifier(other.binder); });
        }
        int status = -1;
        runBounded([&] { status = mStub->addNotifier(caller.binder); });
        EXPECT_EQ(c.status, status);
        Client& registered = status == 0 ? caller : other;
        if (c.meanwhile == Meanwhile::kTheProcessRegistersAnother) {
            EXPECT_EQ(0, otherStatus) << "the other registration is made in the dead one's place";
        }
        EXPECT_EQ(c.staleUnlinked ? 1 : 0, dead.binder->unlinks);

        notice->binderDied(wp<IBinder>(dead.binder.get()));  // late, or again
        EXPECT_EQ("notifier size[1]", registrySizeLine(mStub));
        EXPECT_EQ(21, event(21));
        EXPECT_EQ(1, registered.handler->events.load()) << "the live registration serves";
        EXPECT_EQ(0, dead.handler->events.load());
        wp<IBinder::DeathRecipient> staleRecipient = notice;
        notice.clear();
        EXPECT_EQ(nullptr, staleRecipient.promote().get()) << "released with its registration";
        EXPECT_EQ(0, mStub->removeNotifier(registered.binder));
    }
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
    EXPECT_EQ(0, mStub->removeNotifier(alive.binder));
}

TEST_F(InProcessRegistryTest, NotifierOfTheServiceProcessRegistersFully) {
    sp<CountingNotifier> handler = new CountingNotifier();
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
    sp<FixedVolumeManager> impl = new FixedVolumeManager(&implDestroyed);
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
        sp<BnVolumeManager> stub = new BnVolumeManager(new FixedVolumeManager(&implDestroyed));
        ASSERT_EQ(0, stub->addNotifier(a.binder));
        manager = stub;
    }
    // The caller's own reference is the only other one; dropping it after the call ends the stub.
    EXPECT_EQ(0, manager->removeNotifier(a.binder));
    EXPECT_FALSE(implDestroyed.load());
    manager.clear();
    EXPECT_TRUE(implDestroyed.load());
}

// --- Between real processes ---

constexpr auto kBound = std::chrono::seconds(10);

// Hands out the stub's binder (transaction 1) without holding the stub, so that only clients
// and the registry keep it alive.
class Locator : public BBinder {
public:
    explicit Locator(const sp<BnVolumeManager>& stub) : mStub(stub) {}

protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        if (code != 1) return BBinder::onTransact(code, data, reply, flags);
        reply->writeStrongBinder(sp<IBinder>(mStub.promote()));
        return android::NO_ERROR;
    }

private:
    wp<BnVolumeManager> mStub;
};

// The test process is the service: it publishes a stub around a FixedVolumeManager in a registry
// directory of its own, and client processes (manager_client) register with it.
class CrossProcessRegistryTest : public testing::Test {
protected:
    static constexpr const char* kName = "volume.test.manager";

    void SetUp() override {
        android::ProcessState::self()->startThreadPool();
        ASSERT_TRUE(mClients.ready());
    }
    void publish(const sp<IBinder>& binder) {
        ASSERT_EQ(android::OK,
                  android::defaultServiceManager()->addService(String16(kName), binder));
    }
    // The process ids of the registrations, in the order the dump lists them.
    std::vector<pid_t> registeredPids() {
        std::vector<pid_t> pids;
        std::string dump = dumpOf(mStub, {"notifier"});
        static const std::regex line("notifier\\[0x[0-9a-f]{8,}\\] pid\\[([0-9]+)\\] \n");
        for (std::sregex_iterator it(dump.begin(), dump.end(), line), end; it != end; ++it) {
            pids.push_back(static_cast<pid_t>(std::stol((*it)[1].str())));
        }
        return pids;
    }
    int event(unsigned int code, int value) { return mImpl->notifier->onEvent(code, value); }
    // The death warnings logged for `pid` (other tests' clients may die meanwhile).
    static std::vector<LogRecord> deathLines(const LogCapture& capture, pid_t pid) {
        std::vector<LogRecord> lines;
        for (auto& r : capture.find("Application PID[" + std::to_string(pid) + "] die")) {
            if (r.tag == "IVolumeManager") lines.push_back(r);
        }
        return lines;
    }

    ScopedServiceDir mDir;
    ManagerClients mClients{kName};
    sp<FixedVolumeManager> mImpl = new FixedVolumeManager();
    sp<BnVolumeManager> mStub = new BnVolumeManager(mImpl);
};

TEST_F(CrossProcessRegistryTest, ClientGetsEventsWhileRegisteredAndMayRegisterAgain) {
    publish(mStub);
    const std::string first = mClients.gate("first"), second = mClients.gate("second");
    auto client = mClients.spawn({"add", first, "remove", second, "add"});
    ASSERT_FALSE(client->waitForLine("add 0").empty());
    EXPECT_EQ(std::vector<pid_t>{client->pid()}, registeredPids());
    EXPECT_EQ(70, event(7, 70));
    EXPECT_FALSE(client->waitForLine("event 7 70").empty());
    EXPECT_EQ(0, mImpl->notifier->attach(new Volume()));
    EXPECT_FALSE(client->waitForLine("attach unknown").empty());
    EXPECT_EQ(0, mImpl->notifier->detach(new Volume()));
    EXPECT_FALSE(client->waitForLine("detach unknown").empty());

    mClients.openGate(first);
    ASSERT_FALSE(client->waitForLine("remove 0").empty());
    EXPECT_TRUE(registeredPids().empty());
    EXPECT_EQ(0, event(8, 80)) << "nobody is registered";

    mClients.openGate(second);
    ASSERT_FALSE(client->waitForLine("add 0").empty());
    EXPECT_EQ(std::vector<pid_t>{client->pid()}, registeredPids());
    EXPECT_EQ(90, event(9, 90));
    ASSERT_FALSE(client->waitForLine("event 9 90").empty());
    // Deliveries are synchronous and in order: an event 8 would have been printed before event 9.
    for (const auto& line : client->lines()) EXPECT_EQ(std::string::npos, line.find("event 8"));
}

TEST_F(CrossProcessRegistryTest, ClientsAreListedByPidAndADeadOneIsDropped) {
    publish(mStub);
    // Registered in descending pid order, so that registration order and pid order differ.
    const std::vector<std::unique_ptr<TestProcess>> clients =
            mClients.registerInDescendingPidOrder(3);
    ASSERT_FALSE(HasFailure()) << "every client got ready and registered";
    std::vector<pid_t> pids;
    for (auto& c : clients) pids.push_back(c->pid());
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(pids, registeredPids());

    EXPECT_EQ(50, event(5, 50));
    for (auto& c : clients) EXPECT_FALSE(c->waitForLine("event 5 50").empty());

    LogCapture capture;
    TestProcess& victim = *clients[1];
    const pid_t victimPid = victim.pid();
    victim.kill(SIGKILL);
    ASSERT_NE(-1, victim.wait());
    auto line = capture.waitFor("Application PID[" + std::to_string(victimPid) + "] die");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(ANDROID_LOG_WARN, line->priority);
    EXPECT_EQ("IVolumeManager", line->tag);
    pids.erase(std::find(pids.begin(), pids.end(), victimPid));
    EXPECT_TRUE(eventually([&] { return registeredPids() == pids; }));
    EXPECT_EQ(60, event(6, 60));
    for (size_t i : {0, 2}) {
        EXPECT_FALSE(clients[i]->waitForLine("event 6 60").empty());
    }
    EXPECT_EQ(1u, deathLines(capture, victimPid).size());
}

TEST_F(CrossProcessRegistryTest, RequestsAClientGetsWrongAreRefusedWhileTheServiceServes) {
    publish(mStub);
    auto client = mClients.spawn({"add-null", "remove-null", "remove", "add", "add", "add-other",
                                  "remove-other", "remove", "add", "forward"});
    const char* const expected[] = {"add-null -22",   "remove-null -22", "remove -2",
                                    "add 0",          "add -17",         "add-other -17",
                                    "remove-other 0", "remove -2",       "add 0",
                                    "startup 0",      "version test"};
    for (const char* line : expected) EXPECT_FALSE(client->waitForLine(line).empty()) << line;
    EXPECT_EQ(std::vector<pid_t>{client->pid()}, registeredPids());
    EXPECT_EQ(4, event(1, 4));

    LogCapture capture;
    const pid_t pid = client->pid();
    client->kill(SIGKILL);
    ASSERT_NE(-1, client->wait());
    EXPECT_TRUE(eventually([&] { return registeredPids().empty(); }));
    EXPECT_TRUE(capture.waitFor("Application PID[" + std::to_string(pid) + "] die").has_value());
    EXPECT_EQ(1u, deathLines(capture, pid).size()) << "only the live registration was linked";
}

// Notes the threads its registry operations run on.
class ThreadRecordingStub : public BnVolumeManager {
public:
    explicit ThreadRecordingStub(const sp<VolumeManagerImplItf>& impl) : BnVolumeManager(impl) {}
    int addNotifier(const sp<IBinder>& notifier) override {
        record();
        return BnVolumeManager::addNotifier(notifier);
    }
    int removeNotifier(const sp<IBinder>& notifier) override {
        record();
        return BnVolumeManager::removeNotifier(notifier);
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mThreads;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mThreads.clear();
    }

private:
    void record() {
        std::lock_guard<std::mutex> lock(mMutex);
        mThreads.push_back(std::this_thread::get_id());
    }
    std::mutex mMutex;
    std::vector<std::thread::id> mThreads;
};

TEST_F(CrossProcessRegistryTest, ClientMayUnregisterFromInsideItsEventHandler) {
    sp<ThreadRecordingStub> stub = new ThreadRecordingStub(mImpl);
    mStub = stub;
    publish(mStub);
    auto a = mClients.spawn({"add"});
    auto b = mClients.spawn({"add"});
    ASSERT_FALSE(a->waitForLine("add 0").empty());
    ASSERT_FALSE(b->waitForLine("add 0").empty());

    // The handlers call back into the service while the fan-out waits for their answers; those
    // calls run on the very thread that delivers the event.
    int result = -1;
    std::thread::id delivering;
    stub->clear();
    runBounded([&] {
        delivering = std::this_thread::get_id();
        result = event(101, 1);
    });
    EXPECT_EQ(1, result);
    EXPECT_FALSE(a->waitForLine("reentrant-add -17").empty());
    EXPECT_FALSE(b->waitForLine("reentrant-add -17").empty());
    EXPECT_EQ(std::vector<std::thread::id>(2, delivering), stub->threads());

    stub->clear();
    runBounded([&] {
        delivering = std::this_thread::get_id();
        result = event(100, 2);
    });
    EXPECT_EQ(2, result);
    EXPECT_FALSE(a->waitForLine("reentrant-remove 0").empty());
    EXPECT_FALSE(b->waitForLine("reentrant-remove 0").empty());
    EXPECT_EQ(std::vector<std::thread::id>(2, delivering), stub->threads());
    EXPECT_TRUE(registeredPids().empty());
    runBounded([&] { result = event(3, 3); });
    EXPECT_EQ(0, result);
}

// A service whose startup() reports an event on the thread it is called on.
class ReportingOnCallManager : public FixedVolumeManager {
public:
    int startup() override { return notifier->onEvent(7, 0); }
};

// A client that calls startup() from inside its handler has that call served on the thread that
// delivers the event, so the event that startup() reports starts a fan-out there, inside the one
// in progress. It is refused (the client hears why), rather than waiting for ever for the
// delivery that its own thread holds; that delivery and the next ones go on.
TEST_F(CrossProcessRegistryTest, AnEventReportedFromInsideADeliveryOnItsThreadIsRefused) {
    sp<ReportingOnCallManager> impl = new ReportingOnCallManager();
    mStub = new BnVolumeManager(impl);
    publish(mStub);
    auto client = mClients.spawn({"add"});
    ASSERT_FALSE(client->waitForLine("add 0").empty());
    int result = -1;
    runBounded([&] { result = impl->notifier->onEvent(103, 1); });
    EXPECT_EQ(1, result);
    EXPECT_FALSE(client->waitForLine("reentrant-startup " +
                                     std::to_string(VolumeManagerNotifierProxy::kReenteredFanOut))
                         .empty());
    runBounded([&] { result = impl->notifier->onEvent(3, 3); });
    EXPECT_EQ(3, result);
    EXPECT_FALSE(client->waitForLine("event 3 3").empty());
}

TEST_F(CrossProcessRegistryTest, StubLivesWhileAClientIsRegisteredAndGoesWithIt) {
    wp<BnVolumeManager> weakStub = mStub;
    sp<Locator> locator = new Locator(mStub);
    publish(locator);
    auto client = mClients.spawn({"add", "drop-manager"});
    ASSERT_FALSE(client->waitForLine("steps done").empty());
    ASSERT_EQ(std::vector<pid_t>{client->pid()}, registeredPids());
    mStub.clear();  // the service's own reference

    // Once the client's proxy reference has been let go, the registration alone holds the stub.
    EXPECT_TRUE(eventually([&] {
        sp<BnVolumeManager> stub = weakStub.promote();
        return stub != nullptr && stub->getStrongCount() == 2;  // the recipient's and this one
    }));
    EXPECT_EQ(12, event(2, 12)) << "the stub keeps serving";
    EXPECT_FALSE(client->waitForLine("event 2 12").empty());

    client->kill(SIGKILL);
    ASSERT_NE(-1, client->wait());
    EXPECT_TRUE(eventually([&] { return weakStub.promote() == nullptr; }));
    EXPECT_EQ(0, event(2, 13));
}

// Holds each registration back until the test lets it go on, then registers as usual.
class GatedStub : public BnVolumeManager {
public:
    explicit GatedStub(const sp<VolumeManagerImplItf>& impl) : BnVolumeManager(impl) {}

    int addNotifier(const sp<IBinder>& notifier) override {
        {
            std::unique_lock<std::mutex> lock(mMutex);
            mArrived = true;
            mChanged.notify_all();
            mChanged.wait_for(lock, kBound, [&] { return mReleased; });
        }
        const int result = BnVolumeManager::addNotifier(notifier);
        std::lock_guard<std::mutex> lock(mMutex);
        mResult = result;
        mDone = true;
        mChanged.notify_all();
        return result;
    }
    bool waitArrived() {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, kBound, [&] { return mArrived; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mMutex);
        mReleased = true;
        mChanged.notify_all();
    }
    // The result of the held-back registration, once it has been made.
    bool waitResult(int* result) {
        std::unique_lock<std::mutex> lock(mMutex);
        if (!mChanged.wait_for(lock, kBound, [&] { return mDone; })) return false;
        *result = mResult;
        return true;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mArrived = false, mReleased = false, mDone = false;
    int mResult = 0;
};

TEST_F(CrossProcessRegistryTest, ClientThatDiesDuringItsRegistrationLeavesNoRegistration) {
    sp<GatedStub> stub = new GatedStub(mImpl);
    mStub = stub;
    publish(mStub);
    auto client = mClients.spawn({"add"});
    ASSERT_TRUE(stub->waitArrived());
    const pid_t pid = client->pid();
    LogCapture capture;
    client->kill(SIGKILL);
    ASSERT_NE(-1, client->wait());
    stub->release();
    int result = -1;
    ASSERT_TRUE(stub->waitResult(&result));
    // Either the death was already known (the link fails and the registration is undone) or the
    // death notice comes after the link and ends the registration.
    if (result == android::DEAD_OBJECT) {
        EXPECT_TRUE(registeredPids().empty());
    } else {
        EXPECT_EQ(0, result);
        EXPECT_TRUE(capture.waitFor("Application PID[" + std::to_string(pid) + "] die"));
        EXPECT_TRUE(eventually([&] { return registeredPids().empty(); }));
    }
    EXPECT_EQ(0, event(1, 1));

    auto other = mClients.spawn({"add"});
    ASSERT_FALSE(other->waitForLine("add 0").empty()) << "the service goes on serving";
    EXPECT_EQ(std::vector<pid_t>{other->pid()}, registeredPids());
}

// Holds back the death notices of the first registration's binder until the test lets them go
// on: `hold`, linked before the registry links its own recipient, keeps the thread that delivers
// them; `witness`, linked after it, tells when the registry's recipient has had its turn (the
// platform runs a binder's recipients on one thread, in the order they were linked).
class NoticeHoldingStub : public BnVolumeManager {
public:
    explicit NoticeHoldingStub(const sp<VolumeManagerImplItf>& impl) : BnVolumeManager(impl) {}

    int addNotifier(const sp<IBinder>& notifier) override {
        if (mFirst.exchange(false) && notifier != nullptr) {
            (void)notifier->linkToDeath(mHold, nullptr, 0);
            const int result = BnVolumeManager::addNotifier(notifier);
            (void)notifier->linkToDeath(mWitness, nullptr, 0);
            return result;
        }
        return BnVolumeManager::addNotifier(notifier);
    }
    // The notices have begun: the hold has them.
    bool waitHeld() { return mHold->waitCalled(); }
    void release() { mHold->release(); }
    // The registry's recipient has had its turn.
    bool waitWitnessed() { return mWitness->waitCalled(); }

private:
    class Recipient : public IBinder::DeathRecipient {
    public:
        explicit Recipient(bool holds) : mHolds(holds) {}
        void binderDied(const wp<IBinder>&) override {
            std::unique_lock<std::mutex> lock(mMutex);
            mCalled = true;
            mChanged.notify_all();
            if (mHolds) mChanged.wait_for(lock, kBound, [&] { return mReleased; });
        }
        bool waitCalled() {
            std::unique_lock<std::mutex> lock(mMutex);
            return mChanged.wait_for(lock, kBound, [&] { return mCalled; });
        }
        void release() {
            std::lock_guard<std::mutex> lock(mMutex);
            mReleased = true;
            mChanged.notify_all();
        }

    private:
        const bool mHolds;
        std::mutex mMutex;
        std::condition_variable mChanged;
        bool mCalled = false, mReleased = false;
    };

    std::atomic<bool> mFirst{true};
    sp<Recipient> mHold = new Recipient(true);
    sp<Recipient> mWitness = new Recipient(false);
};

// Sets how long this process waits for a client's answer to a callback, for its scope; the
// transport's default (5 s, which these suites keep) afterwards.
class ScopedCallbackDeadline {
public:
    explicit ScopedCallbackDeadline(std::chrono::milliseconds deadline) {
        android::ProcessState::self()->setCallbackTimeout(deadline);
    }
    ~ScopedCallbackDeadline() {
        android::ProcessState::self()->setCallbackTimeout(std::chrono::seconds(5));
    }
};

// The service drops a client that misses the callback deadline; the client lives on, connects
// again and registers a new notifier while the dropped connection's death notices still wait for
// a binder thread. The new registration must stand, also once those notices have run.
TEST_F(CrossProcessRegistryTest, ClientWhoseConnectionWasDroppedRegistersAgainAtOnce) {
    if (volume::test::overKernelDriver()) {
        GTEST_SKIP() << "the driver drops no connection of a live client";
    }
    sp<NoticeHoldingStub> stub = new NoticeHoldingStub(mImpl);
    mStub = stub;
    publish(mStub);
    const std::string back = mClients.gate("back");
    auto client = mClients.spawn({"add", back, "reconnect", "add"});
    ASSERT_FALSE(client->waitForLine("add 0").empty());
    {
        // The client answers event 102 only once its connection is gone.
        ScopedCallbackDeadline deadline(std::chrono::milliseconds(200));
        int result = -1;
        runBounded([&] { result = event(102, 1); });
        EXPECT_EQ(0, result) << "no answer from the dropped client";
    }
    const bool held = stub->waitHeld();
    struct Release {
        NoticeHoldingStub* stub;
        ~Release() { stub->release(); }
    } release{stub.get()};
    ASSERT_TRUE(held) << "the dropped connection's death notices have begun";
    EXPECT_EQ(std::vector<pid_t>{client->pid()}, registeredPids()) << "the old registration";

    mClients.openGate(back);
    ASSERT_FALSE(client->waitForLine("reconnect ok").empty());
    EXPECT_FALSE(client->waitForLine("add 0").empty()) << "registered anew at once";
    EXPECT_EQ(std::vector<pid_t>{client->pid()}, registeredPids());

    stub->release();
    ASSERT_TRUE(stub->waitWitnessed());
    EXPECT_EQ(std::vector<pid_t>{client->pid()}, registeredPids()) << "the late notice left it";
    EXPECT_EQ(70, event(7, 70));
    EXPECT_FALSE(client->waitForLine("event 7 70").empty());
}

}  // namespace
}  // namespace volume
