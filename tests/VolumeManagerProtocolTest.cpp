// The manager's wire protocol at the byte level: what BpVolumeManager sends, what
// BnVolumeManager answers, dispatch by code, and the platform codes that pass through to BBinder.
// Every expected layout is written out here by hand, independently of the code under test.

#include <volume/IVolumeManager.h>

#include <binder/Binder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <utils/Errors.h>
#include <utils/Mutex.h>

#include <climits>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <volume/IVolumeManagerNotifier.h>
#include <volume/Volume.h>

#include "FakeVolumeManager.h"
#include "LogCapture.h"
#include "TestProcess.h"
#include "VolumeTexts.h"
#include "WireBytes.h"

using android::BBinder;
using android::IBinder;
using android::Parcel;
using android::sp;
using android::status_t;
using android::String16;
using android::String8;
using android::Vector;

namespace volume {
namespace {

using test::bytesOf;
using test::FakeVolumeManager;
using test::textsOf;
using test::WireBytes;

// The eight texts in the order getVolume() replies carry them, ending with the sub-record's path.
// They are all distinct, and the two block device paths differ only in the last digit, so a swap
// of those two shows as well.
const std::vector<std::string> kTexts = {"sda1", "1234-ABCD",    "DATA",        "exfat",
                                         "/acc", "/dev/block/1", "/mnt/media1", "/dev/block/0"};

sp<VolumeItf> makeVolume() {
    return test::makeVolume(kTexts);
}

// A getVolume() reply carries these eight strings, not the fourteen of Volume's content form.
// Appending to the caller's object lets a test put the leading zero in first.
WireBytes& appendVolumeForm(WireBytes& bytes) {
    return bytes.strings(kTexts);
}

// A stand-in for the service's binder: records each request and answers with canned bytes.
class RecordingBinder : public BBinder {
public:
    std::vector<uint8_t> replyBytes;
    status_t status = android::NO_ERROR;
    uint32_t code = 0;
    // Starts at a value no test expects, so a check for zero flags passes only if a transaction
    // really arrived.
    uint32_t flags = 0xdead;
    std::vector<uint8_t> request;
    int calls = 0;

protected:
    // Copies the request before answering, because the proxy's Parcel is gone once the call
    // returns. The canned bytes are put in the reply even when status is an error, which lets a
    // test pair a failure with a reply that looks valid.
    status_t onTransact(uint32_t c, const Parcel& data, Parcel* reply, uint32_t f) override {
        ++calls;
        code = c;
        flags = f;
        request = bytesOf(data);
        reply->setData(replyBytes.data(), replyBytes.size());
        return status;
    }
};

// A stub whose registry operations only record, to see what dispatch hands them.
class RecordingStub : public BnVolumeManager {
public:
    // Only the two notifier operations are overridden. The other calls keep BnVolumeManager's
    // behaviour and go on to impl, so a test can tell from the two call lists which side dispatch
    // reached.
    explicit RecordingStub(const sp<VolumeManagerImplItf>& impl) : BnVolumeManager(impl) {}
    std::vector<std::string> calls;
    sp<IBinder> binder;
    int result = 0;

    int addNotifier(const sp<IBinder>& b) override { return recordBinder("addNotifier", b); }
    int removeNotifier(const sp<IBinder>& b) override { return recordBinder("removeNotifier", b); }

private:
    // Shared by both overrides: notes the name and the binder, then returns the preset result,
    // which dispatch has to put in the reply.
    int recordBinder(const char* call, const sp<IBinder>& b) {
        calls.push_back(call);
        binder = b;
        return result;
    }
};

// mRemote must be declared before mProxy: members are initialised in declaration order, and the
// proxy's initialiser uses mRemote.
class ProxyRequestTest : public testing::Test {
protected:
    sp<RecordingBinder> mRemote = new RecordingBinder();
    sp<IVolumeManager> mProxy = new BpVolumeManager(mRemote);
};

// The request has to equal the bare token, so any extra argument fails the comparison. The result
// is the second int32 of the reply: a proxy that returned the first would give 0 instead of -5.
TEST_F(ProxyRequestTest, IntOperationsSendTokenOnlyAndReturnTheResultAfterTheLeadingZero) {
    struct Case {
        const char* name;
        uint32_t code;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        int (*call)(IVolumeManager&);
    };
    const Case cases[] = {
            {"startup", 3, [](IVolumeManager& m) { return m.startup(); }},
            {"shutdown", 4, [](IVolumeManager& m) { return m.shutdown(); }},
            {"getVolumeCount", 5, [](IVolumeManager& m) { return m.getVolumeCount(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mRemote->replyBytes = WireBytes().int32(0).int32(static_cast<uint32_t>(-5)).bytes();
        EXPECT_EQ(-5, c.call(*mProxy));
        EXPECT_EQ(c.code, mRemote->code);
        // Zero flags mean an ordinary two-way call; with the one-way flag set, the caller would
        // get no result back.
        EXPECT_EQ(0u, mRemote->flags);
        EXPECT_EQ(WireBytes().token("volume.VolumeManager").bytes(), mRemote->request);
    }
}

// A null notifier is sent as a binder entry of its own rather than left out, so the request has
// the same shape in all four cases. The value given to binder() is 12 for a real binder and 0 for
// null. INT_MIN as the result shows that even the extreme negative value is passed on unchanged.
TEST_F(ProxyRequestTest, NotifierOperationsSendTheBinderAfterTheToken) {
    sp<IBinder> notifier = new BBinder();
    struct Case {
        const char* name;
        uint32_t code;
        sp<IBinder> binder;
        uint32_t stability;
        bool remove;
    };
    const Case cases[] = {
            {"add", 1, notifier, 12, false},
            {"remove", 2, notifier, 12, true},
            {"add null", 1, nullptr, 0, false},
            {"remove null", 2, nullptr, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mRemote->replyBytes = WireBytes().int32(0).int32(static_cast<uint32_t>(INT_MIN)).bytes();
        int result = c.remove ? mProxy->removeNotifier(c.binder) : mProxy->addNotifier(c.binder);
        EXPECT_EQ(INT_MIN, result);
        EXPECT_EQ(c.code, mRemote->code);
        EXPECT_EQ(0u, mRemote->flags);
        EXPECT_EQ(WireBytes().token("volume.VolumeManager").binder(c.stability).bytes(),
                  mRemote->request);
    }
}

// The index travels as an int32 with its bits untouched. The values sit on both sides of the sign
// bit: 0x7fffffff is the largest positive int32, 0x80000000 the smallest negative one, and
// 0xffffffff has the bits of -1. A range check or a signed conversion that changed the value would
// break the upper two.
TEST_F(ProxyRequestTest, GetVolumeSendsTheIndexBitsAndReadsTheVolumeForm) {
    const unsigned int indexes[] = {0u, 7u, 0x7fffffffu, 0x80000000u, 0xffffffffu};
    for (unsigned int index : indexes) {
        SCOPED_TRACE(index);
        WireBytes reply;
        reply.int32(0);
        mRemote->replyBytes = appendVolumeForm(reply).bytes();
        sp<VolumeItf> volume = mProxy->getVolume(index);
        EXPECT_EQ(6u, mRemote->code);
        EXPECT_EQ(WireBytes().token("volume.VolumeManager").int32(index).bytes(), mRemote->request);
        ASSERT_NE(nullptr, volume.get());
        EXPECT_STREQ("sda1", volume->getName().c_str());
        // The hyphen belongs to the text itself; the UUID arrives as sent, with no prefix added.
        EXPECT_STREQ("1234-ABCD", volume->getUuid().c_str());
        EXPECT_STREQ("/dev/block/0", volume->getMbrPath().c_str());
    }
}

TEST_F(ProxyRequestTest, GetServerVersionReturnsTheStringAfterTheLeadingZero) {
    mRemote->replyBytes = WireBytes().int32(0).string8("2.0.1-test").bytes();
    EXPECT_STREQ("2.0.1-test", mProxy->getServerVersion().c_str());
    EXPECT_EQ(7u, mRemote->code);
    EXPECT_EQ(0u, mRemote->flags);
    EXPECT_EQ(WireBytes().token("volume.VolumeManager").bytes(), mRemote->request);
}

// The canned reply holds a well-formed 9, so a result of 0 shows that a failed status wins over
// whatever the reply contained. getVolume() still returns an object, which means callers can't
// recognise a failure by testing for null.
TEST_F(ProxyRequestTest, FailedCallsYieldZeroEmptyStringAndAnEmptyVolume) {
    mRemote->status = android::DEAD_OBJECT;
    mRemote->replyBytes = WireBytes().int32(0).int32(9).bytes();  // emptied by the failure
    EXPECT_EQ(0, mProxy->startup());
    EXPECT_EQ(0, mProxy->addNotifier(nullptr));
    EXPECT_TRUE(mProxy->getServerVersion().isEmpty());
    sp<VolumeItf> volume = mProxy->getVolume(1);
    ASSERT_NE(nullptr, volume.get());
    EXPECT_TRUE(volume->getName().isEmpty());
    EXPECT_TRUE(volume->getFormat().isEmpty());
    EXPECT_TRUE(volume->getMbrPath().isEmpty());
    // The first volume is still held here, so its address can't be reused and the comparison is
    // meaningful.
    EXPECT_NE(volume.get(), mProxy->getVolume(1).get()) << "every call makes a new volume";
}

// getServerVersion() makes two checks in order: the transaction status, then the leading int32 of
// the reply. Each failure logs exactly one line, so the first failed check ends the call. The
// messages are compared as whole strings, so the numbers 112 and 113 in them are part of what must
// stay the same.
TEST_F(ProxyRequestTest, GetServerVersionLogsEachFailedCheck) {
    struct Case {
        const char* name;
        status_t status;
        std::vector<uint8_t> reply;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
            {"success", android::NO_ERROR, WireBytes().int32(0).string8("v").bytes(), {}},
            {"transact fails",
             android::DEAD_OBJECT,
             {},
             {"getServerVersion 112:check return value failed"}},
            {"exception code",
             android::NO_ERROR,
             WireBytes().int32(static_cast<uint32_t>(-3)).string8("v").bytes(),
             {"getServerVersion 113:check return value failed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mRemote->status = c.status;
        mRemote->replyBytes = c.reply;
        // A new capture for each case keeps the lines of one case out of the next.
        volume::test::LogCapture capture;
        mProxy->getServerVersion();
        std::vector<std::string> lines;
        // Every captured record must be an error with the tag "IVolumeManager", so an unrelated
        // log line during the call also fails the test.
        for (const auto& record : capture.records()) {
            EXPECT_EQ(ANDROID_LOG_ERROR, record.priority);
            EXPECT_EQ("IVolumeManager", record.tag);
            lines.push_back(record.message);
        }
        EXPECT_EQ(c.lines, lines);
    }
}

class StubReplyTest : public testing::Test {
protected:
    // Sends raw bytes through IBinder's transact(), the same entry a real caller uses. setData()
    // copies bytes only and registers no binder objects, so a request that carries a live binder
    // has to be built with writeStrongBinder() instead.
    status_t call(uint32_t code, const std::vector<uint8_t>& request, Parcel* reply) {
        Parcel data;
        data.setData(request.data(), request.size());
        return sp<IBinder>(mStub)->transact(code, data, reply, 0);
    }
    std::vector<uint8_t> token() { return WireBytes().token("volume.VolumeManager").bytes(); }

    // Declared before mStub, whose initialiser passes it on as the implementation.
    sp<FakeVolumeManager> mImpl = new FakeVolumeManager();
    sp<RecordingStub> mStub = new RecordingStub(mImpl);
};

// Three different results, two of them at the ends of the int range, so a mixed-up operation or a
// changed value shows in the reply bytes.
TEST_F(StubReplyTest, IntOperationsAnswerZeroThenTheResultUnchanged) {
    mImpl->startupResult = -5;
    mImpl->shutdownResult = INT_MIN;
    mImpl->countResult = INT_MAX;
    struct Case {
        uint32_t code;
        const char* call;
        int result;
    };
    const Case cases[] = {
            {3, "startup", -5}, {4, "shutdown", INT_MIN}, {5, "getVolumeCount", INT_MAX}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // Cleared for each case, so that the comparison below proves exactly one call to the
        // implementation.
        mImpl->calls.clear();
        Parcel reply;
        ASSERT_EQ(android::NO_ERROR, call(c.code, token(), &reply));
        EXPECT_EQ(WireBytes().int32(0).int32(static_cast<uint32_t>(c.result)).bytes(),
                  bytesOf(reply));
        EXPECT_EQ(std::vector<std::string>{c.call}, mImpl->calls);
    }
}

// In each case one of the two names is null, meaning that side must not be called. Codes 1 and 2
// end in the stub's own notifier methods; the others listed go through to the implementation. Code
// 6 is absent because it takes an index and returns a volume, and has tests of its own.
TEST_F(StubReplyTest, DispatchFollowsTheCodeTableNotTheSlotOrder) {
    mStub->result = -7;
    struct Case {
        uint32_t code;
        const char* stubCall;
        const char* implCall;
    };
    const Case cases[] = {
            {1, "addNotifier", nullptr},    {2, "removeNotifier", nullptr},
            {3, nullptr, "startup"},        {4, nullptr, "shutdown"},
            {5, nullptr, "getVolumeCount"}, {7, nullptr, "getServerVersion"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        mStub->calls.clear();
        mImpl->calls.clear();
        Parcel reply;
        ASSERT_EQ(android::NO_ERROR, call(c.code, token(), &reply));
        // A null name becomes an empty list, so the pair of checks covers both the call that must
        // happen and the one that must not.
        EXPECT_EQ(c.stubCall ? std::vector<std::string>{c.stubCall} : std::vector<std::string>{},
                  mStub->calls);
        EXPECT_EQ(c.implCall ? std::vector<std::string>{c.implCall} : std::vector<std::string>{},
                  mImpl->calls);
    }
}

// In one process the binder comes out of the Parcel as the same object, so comparing pointers is
// valid. The stub's result, -22, follows the leading zero in the reply.
TEST_F(StubReplyTest, NotifierRequestsHandTheBinderOrNullToTheStubOperation) {
    mStub->result = -22;
    sp<IBinder> notifier = new BBinder();
    Parcel data;
    data.writeInterfaceToken(String16("volume.VolumeManager"));
    data.writeStrongBinder(notifier);
    Parcel reply;
    ASSERT_EQ(android::NO_ERROR, sp<IBinder>(mStub)->transact(1, data, &reply, 0));
    EXPECT_EQ(notifier, mStub->binder);
    EXPECT_EQ(WireBytes().int32(0).int32(static_cast<uint32_t>(-22)).bytes(), bytesOf(reply));

    // A request that ends after the token carries a null binder.
    mStub->binder = notifier;
    Parcel shortReply;
    ASSERT_EQ(android::NO_ERROR, call(2, token(), &shortReply));
    // The list was not cleared between the two requests, so it holds both calls in order.
    EXPECT_EQ(std::vector<std::string>({"addNotifier", "removeNotifier"}), mStub->calls);
    EXPECT_EQ(nullptr, mStub->binder.get());
}

// The stub must hand the 32 bits on as unsigned: 0xffffffff arrives in lastIndex as 4294967295,
// not as an error or a clamped value. The reply is the leading zero followed directly by the eight
// strings.
TEST_F(StubReplyTest, GetVolumeCarriesTheWholeUnsignedIndexRange) {
    mImpl->volume = makeVolume();
    const unsigned int indexes[] = {0u, 7u, 0x7fffffffu, 0x80000000u, 0xffffffffu};
    for (unsigned int index : indexes) {
        SCOPED_TRACE(index);
        Parcel reply;
        ASSERT_EQ(android::NO_ERROR,
                  call(6, WireBytes().token("volume.VolumeManager").int32(index).bytes(), &reply));
        EXPECT_EQ(index, mImpl->lastIndex);
        WireBytes expected;
        expected.int32(0);
        EXPECT_EQ(appendVolumeForm(expected).bytes(), bytesOf(reply));
    }
}

TEST_F(StubReplyTest, GetVolumeWithoutIndexAsksForIndexZero) {
    mImpl->volume = makeVolume();
    // A value that the request can't produce, so 0 proves that the call took place. Reading an
    // int32 past the end of a Parcel yields 0.
    mImpl->lastIndex = 99;
    Parcel reply;
    ASSERT_EQ(android::NO_ERROR, call(6, token(), &reply));
    EXPECT_EQ(0u, mImpl->lastIndex);
}

// The reply has no marker for a missing volume: it is the usual zero followed by eight empty
// strings. A remote caller therefore can't tell a missing volume from one whose texts are all
// empty.
TEST_F(StubReplyTest, NullVolumeFromTheImplementationIsAnsweredWithEmptyTexts) {
    mImpl->volume = nullptr;
    Parcel reply;
    ASSERT_EQ(android::NO_ERROR,
              call(6, WireBytes().token("volume.VolumeManager").int32(40).bytes(), &reply));
    WireBytes expected;
    expected.int32(0);
    for (int i = 0; i < 8; ++i) expected.string8("");
    EXPECT_EQ(expected.bytes(), bytesOf(reply));
}

TEST_F(StubReplyTest, GetServerVersionAnswersZeroThenTheString) {
    mImpl->version = String8("volume 2.0 (test)");
    Parcel reply;
    ASSERT_EQ(android::NO_ERROR, call(7, token(), &reply));
    EXPECT_EQ(WireBytes().int32(0).string8("volume 2.0 (test)").bytes(), bytesOf(reply));
}

// Four requests that must be refused: another interface's name, a longer name that begins with the
// right one, the right name behind three header words written by hand, and no bytes at all. The
// third shows that the name alone is not enough.
TEST_F(StubReplyTest, ForeignTokenIsRefusedAndCallsNothing) {
    const std::vector<uint8_t> requests[] = {
            WireBytes().token("volume.VolumeManagerNotifier").int32(1).bytes(),
            WireBytes().token("volume.VolumeManagerX").bytes(),
            WireBytes()
                    .int32(0x80000000u)
                    .int32(0xffffffffu)
                    .int32(0x54535953u)
                    .string16("volume.VolumeManager")
                    .bytes(),
            {},
    };
    // Each of the seven codes gets all four requests, 28 calls in total. Both call lists are still
    // empty afterwards, so the token is checked before any operation runs.
    for (uint32_t code = 1; code <= 7; ++code) {
        for (const auto& request : requests) {
            SCOPED_TRACE(code);
            Parcel reply;
            EXPECT_EQ(android::PERMISSION_DENIED, call(code, request, &reply));
        }
    }
    EXPECT_TRUE(mImpl->calls.empty());
    EXPECT_TRUE(mStub->calls.empty());
}

TEST_F(StubReplyTest, OtherCodesReachBBinderAndTheStubWritesNothing) {
    // 0 and 8 lie just outside the manager's codes 1 to 7, and 0x00ffffff is the last code binder
    // leaves to interfaces.
    for (uint32_t code : {0u, 8u, 0x00ffffffu}) {
        SCOPED_TRACE(code);
        Parcel reply;
        EXPECT_EQ(android::UNKNOWN_TRANSACTION, call(code, token(), &reply));
        EXPECT_EQ(0u, reply.dataSize());
    }
    Parcel reply;
    // BBinder answers this code itself. The request needs no token, and the reply is the bare
    // descriptor without the leading zero that the manager's own replies have.
    EXPECT_EQ(android::NO_ERROR, call(IBinder::INTERFACE_TRANSACTION, {}, &reply));
    EXPECT_EQ(WireBytes().string16("volume.VolumeManager").bytes(), bytesOf(reply));
    EXPECT_TRUE(mImpl->calls.empty());
    EXPECT_TRUE(mStub->calls.empty());
}

TEST(VolumeManagerInterface, DescriptorIsTheSameOnStubAndProxy) {
    sp<BnVolumeManager> stub = new BnVolumeManager(new FakeVolumeManager());
    sp<IVolumeManager> proxy = new BpVolumeManager(new RecordingBinder());
    EXPECT_EQ(String16("volume.VolumeManager"), IVolumeManager::descriptor);
    EXPECT_EQ(IVolumeManager::descriptor, stub->getInterfaceDescriptor());
    EXPECT_EQ(IVolumeManager::descriptor, proxy->getInterfaceDescriptor());
}

// Covers the three outcomes of asInterface(): null stays null, a stub in the same process comes
// back as itself, and any other binder is wrapped in a proxy. Proxies are not cached, so two calls
// on one binder give two objects that must not be compared by address.
TEST(VolumeManagerInterface, AsInterfaceGivesNullTheOwnStubOrANewProxy) {
    EXPECT_EQ(nullptr, IVolumeManager::asInterface(nullptr).get());

    sp<FakeVolumeManager> impl = new FakeVolumeManager();
    impl->volume = makeVolume();
    sp<BnVolumeManager> stub = new BnVolumeManager(impl);
    sp<IVolumeManager> local = IVolumeManager::asInterface(stub);
    // The stub is both a binder and an IVolumeManager; the cast selects the interface part, whose
    // address local holds.
    EXPECT_EQ(static_cast<IVolumeManager*>(stub.get()), local.get());
    EXPECT_EQ(impl->volume.get(), local->getVolume(3).get()) << "a local call returns no copy";

    sp<IBinder> foreign = new RecordingBinder();  // not a volume manager stub
    sp<IVolumeManager> first = IVolumeManager::asInterface(foreign);
    sp<IVolumeManager> second = IVolumeManager::asInterface(foreign);
    ASSERT_NE(nullptr, first.get());
    EXPECT_NE(first.get(), second.get());
    // The proxy gives back the very binder it was built on.
    EXPECT_EQ(foreign, IVolumeManager::asBinder(first));
}

// Building the proxy by hand skips the shortcut asInterface() takes for a local stub, so the calls
// really pass through Parcels. That is why the volume is a different object with equal texts,
// unlike the one a direct local call returns.
TEST(VolumeManagerInterface, ProxyOverTheStubBinderRoundTripsEveryForwardedCall) {
    sp<FakeVolumeManager> impl = new FakeVolumeManager();
    impl->startupResult = -5;
    impl->shutdownResult = 17;
    impl->countResult = 3;
    impl->volume = makeVolume();
    impl->version = String8("v9");
    sp<BnVolumeManager> stub = new BnVolumeManager(impl);
    sp<IVolumeManager> proxy = new BpVolumeManager(stub);  // transactions, though in-process

    EXPECT_EQ(-5, proxy->startup());
    EXPECT_EQ(17, proxy->shutdown());
    EXPECT_EQ(3, proxy->getVolumeCount());
    sp<VolumeItf> volume = proxy->getVolume(7);
    EXPECT_EQ(7u, impl->lastIndex);
    EXPECT_NE(impl->volume.get(), volume.get());
    EXPECT_EQ(kTexts, textsOf(*volume));
    EXPECT_STREQ("v9", proxy->getServerVersion().c_str());
}

// --- Between real processes: a manager_service process and its clients ---

class RemoteManagerTest : public testing::Test {
protected:
    static constexpr const char* kName = "volume.test.service";

    // Order matters: the service's "ready" line is awaited before the name is looked up. If an
    // assertion fails here, gtest skips the test body, so the tests can use mManager without
    // checking it.
    void SetUp() override {
        android::ProcessState::self()->startThreadPool();
        mService = std::make_unique<volume::test::TestProcess>("manager_service",
                                                               std::vector<std::string>{kName});
        ASSERT_FALSE(mService->waitForLine("ready").empty());
        mManager = IVolumeManager::asInterface(
                android::defaultServiceManager()->getService(String16(kName)));
        ASSERT_NE(nullptr, mManager.get());
        // remoteBinder() is null for a binder that lives in this process, so this rules out a
        // local stub.
        ASSERT_NE(nullptr, IVolumeManager::asBinder(mManager)->remoteBinder()) << "a real proxy";
    }
    // Keeps only records with the manager's tag, since other code in the process may log during a
    // capture. The priority check is an EXPECT because gtest's ASSERT macros can't be used in a
    // function that returns a value.
    static std::vector<std::string> managerLog(const volume::test::LogCapture& capture) {
        std::vector<std::string> lines;
        for (const auto& r : capture.records()) {
            if (r.tag == "IVolumeManager") {
                EXPECT_EQ(ANDROID_LOG_ERROR, r.priority);
                lines.push_back(r.message);
            }
        }
        return lines;
    }

    // Declared first so that it is destroyed last, after the proxy and the service process object.
    volume::test::ScopedServiceDir mDir;
    std::unique_ptr<volume::test::TestProcess> mService;
    sp<IVolumeManager> mManager;
};

// Here the client is a second child process that prints what it received. The volume's eight texts
// are joined with "|", and -2147483648 is INT_MIN, so the extreme value also survives the trip
// between processes.
TEST_F(RemoteManagerTest, AClientProcessGetsTheImplementationsResults) {
    volume::test::TestProcess client("manager_client", {kName, "forward"});
    const char* const expected[] = {
            "startup -5", "shutdown -2147483648", "count 3",
            "volume volume2|0000-1111|LABEL|ext4|/access|/dev/block/vol|/mnt/vol|/dev/block/mbr",
            "version manager_service 2.0"};
    for (const char* line : expected) EXPECT_EQ(line, client.waitForLine(line)) << line;
}

TEST_F(RemoteManagerTest, AVolumeTheImplementationLacksArrivesAsEmptyTexts) {
    EXPECT_EQ("volume1", textsOf(*mManager->getVolume(1))[0]);
    const std::vector<std::string> empty(8);
    // The service reports a count of 3, so 3 is the first index past it; the other two have the
    // sign bit set.
    for (unsigned int index : {3u, 0x80000000u, 0xffffffffu}) {
        SCOPED_TRACE(index);
        sp<VolumeItf> volume = mManager->getVolume(index);
        ASSERT_NE(nullptr, volume.get());
        EXPECT_EQ(empty, textsOf(*volume));
    }
    EXPECT_EQ(3, mManager->getVolumeCount()) << "the service still serves";
}

// The service's volume 1000 has a 600 KiB name and a 600 KiB UUID: the UUID's write cannot fit
// in the reply. The whole call must fail, never deliver the label in the UUID's place.
TEST_F(RemoteManagerTest, AVolumeTooLargeForOneTransactionFailsWholeAndArrivesEmpty) {
    constexpr unsigned int kOversized = 1000;
    Parcel data, reply;
    ASSERT_EQ(android::NO_ERROR, data.writeInterfaceToken(IVolumeManager::descriptor));
    ASSERT_EQ(android::NO_ERROR, data.writeInt32(static_cast<int32_t>(kOversized)));
    // Calls transact() directly because getVolume() would hide the status: it turns a failure into
    // an empty volume, as the second half of the test shows.
    const status_t status = IVolumeManager::asBinder(mManager)->transact(IVolumeManager::GET_VOLUME,
                                                                         data, &reply, 0);
    EXPECT_EQ(android::NO_MEMORY, status) << "the reply cannot fit: the call fails as a whole";
    EXPECT_EQ(0u, reply.dataSize()) << "and the caller reads an empty reply";

    sp<VolumeItf> volume = mManager->getVolume(kOversized);
    ASSERT_NE(nullptr, volume.get());
    EXPECT_EQ(std::vector<std::string>(8), textsOf(*volume)) << "no shifted fields";
    EXPECT_EQ("volume2", textsOf(*mManager->getVolume(2))[0]) << "the service still serves";
}

TEST_F(RemoteManagerTest, CallsToADeadServiceYieldEmptyResultsAndLogOnlyTheVersionCheck) {
    // A real result first proves that the connection worked, so the zeros below come from the
    // service's death and not from a failed start.
    ASSERT_EQ(-5, mManager->startup());
    mService->kill(SIGKILL);
    // Waits until the process has ended; without this, a call could still reach it after the
    // signal was sent.
    ASSERT_NE(-1, mService->wait());

    volume::test::LogCapture capture;
    EXPECT_EQ(0, mManager->startup());
    EXPECT_EQ(0, mManager->shutdown());
    EXPECT_EQ(0, mManager->getVolumeCount());
    sp<IBinder> notifier = new BnVolumeManagerNotifier(new VolumeManagerNotifierProxy());
    EXPECT_EQ(0, mManager->addNotifier(notifier));
    EXPECT_EQ(0, mManager->removeNotifier(notifier));
    sp<VolumeItf> volume = mManager->getVolume(1);
    ASSERT_NE(nullptr, volume.get());
    EXPECT_EQ(std::vector<std::string>(8), textsOf(*volume));
    EXPECT_TRUE(managerLog(capture).empty()) << "only getServerVersion logs";

    // Must come after the empty log check above. The capture keeps running, so the single line
    // found next belongs to this call, and it is the one for a failed transaction status.
    EXPECT_TRUE(mManager->getServerVersion().isEmpty());
    EXPECT_EQ(std::vector<std::string>{"getServerVersion 112:check return value failed"},
              managerLog(capture));
}

}  // namespace
}  // namespace volume
