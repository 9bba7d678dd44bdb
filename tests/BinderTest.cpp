/*
 * Tests how local binder objects answer transactions, and how a stub and a proxy of one interface
 * work together. Requests are built in a Parcel and handed straight to transact(), with caller and
 * object in the same process. The fixtures give each test a fresh object, request and reply;
 * DumpTest adds a pipe whose write end travels in the request. Outcomes are judged by the status,
 * the reply's contents and what the objects recorded.
 */
#include <binder/Binder.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <binder/IInterface.h>
#include <binder/Parcel.h>
#include <gtest/gtest.h>

#include "WireBytes.h"

namespace android {
namespace {

using Bytes = std::vector<uint8_t>;
using volume::test::bytesOf;

// A local object with a descriptor, a recording dump() and two codes of its own.
class RecordingBinder : public BBinder {
public:
    enum : uint32_t {
        ECHO = FIRST_CALL_TRANSACTION,  // replies with the int32 it got
        FAIL_AFTER_WRITING,             // writes into the reply, then fails
    };

    const String16& getInterfaceDescriptor() const override { return mDescriptor; }

    // The text is written before mDumpStatus is returned, so a test can choose a failing status
    // and still find the output in the pipe.
    status_t dump(int fd, const Vector<String16>& args) override {
        ++mDumpCalls;
        mDumpArgs.clear();
        for (size_t i = 0; i < args.size(); ++i) mDumpArgs.push_back(String8(args[i]).c_str());
        const std::string text = "dumped\n";
        if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            return UNKNOWN_ERROR;
        }
        return mDumpStatus;
    }

    int mDumpCalls = 0;
    std::vector<std::string> mDumpArgs;
    status_t mDumpStatus = NO_ERROR;

protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        switch (code) {
            case ECHO:
                return reply->writeInt32(data.readInt32());
            case FAIL_AFTER_WRITING:
                // Leaves both plain data and a binder object behind, so a test can see that a
                // failure drops the two of them.
                reply->writeInt32(1);
                reply->writeStrongBinder(sp<BBinder>::make());
                return PERMISSION_DENIED;
            default:
                return BBinder::onTransact(code, data, reply, flags);
        }
    }

private:
    const String16 mDescriptor{"volume.test.Recording"};
};

class BBinderTest : public testing::Test {
protected:
    sp<RecordingBinder> mBinder = sp<RecordingBinder>::make();
    Parcel mData;
    Parcel mReply;
};

TEST_F(BBinderTest, PingIsAnsweredWithAnEmptyReply) {
    // Ping takes no arguments; the extra int32 must neither fail it nor show up in the reply.
    mData.writeInt32(5);
    EXPECT_EQ(NO_ERROR, mBinder->transact(IBinder::PING_TRANSACTION, mData, &mReply));
    EXPECT_EQ(0u, mReply.dataSize());
    EXPECT_EQ(NO_ERROR, mBinder->pingBinder());
}

TEST_F(BBinderTest, RequestAndReplyAreRewound) {
    mData.writeInt32(42);  // leaves the position at the end
    // Without the rewind of the request, ECHO would read past its end and answer 0 instead of 42.
    ASSERT_EQ(NO_ERROR, mBinder->transact(RecordingBinder::ECHO, mData, &mReply));
    EXPECT_EQ(0u, mReply.dataPosition());
    EXPECT_EQ(42, mReply.readInt32());
}

TEST_F(BBinderTest, InterfaceReplyHoldsTheDescriptorAlone) {
    ASSERT_EQ(NO_ERROR, mBinder->transact(IBinder::INTERFACE_TRANSACTION, mData, &mReply));
    // Comparing bytes shows that nothing stands before or after the string; reading it back alone
    // would not notice trailing data.
    Parcel expected;
    expected.writeString16(String16("volume.test.Recording"));
    EXPECT_EQ(bytesOf(expected), bytesOf(mReply));
    EXPECT_EQ(String16("volume.test.Recording"), mReply.readString16());
}

TEST_F(BBinderTest, PlainObjectHasAnEmptyDescriptor) {
    sp<BBinder> plain = sp<BBinder>::make();
    EXPECT_EQ(0u, plain->getInterfaceDescriptor().size());
    ASSERT_EQ(NO_ERROR, plain->transact(IBinder::INTERFACE_TRANSACTION, mData, &mReply));
    // An empty string still takes eight bytes: the length 0 as an int32, then the two-byte
    // terminator padded to four.
    EXPECT_EQ((Bytes{0, 0, 0, 0, 0, 0, 0, 0}), bytesOf(mReply));
}

TEST_F(BBinderTest, OtherCodesAreUnknown) {
    // ECHO has the first call code and FAIL_AFTER_WRITING the next, so + 7 lies in the call range
    // but is unused. The others are the end of that range, two codes outside it, and 0.
    for (uint32_t code : {static_cast<uint32_t>(IBinder::FIRST_CALL_TRANSACTION + 7),
                          static_cast<uint32_t>(IBinder::LAST_CALL_TRANSACTION),
                          static_cast<uint32_t>(IBinder::SHELL_COMMAND_TRANSACTION),
                          static_cast<uint32_t>(IBinder::SYSPROPS_TRANSACTION), 0u}) {
        SCOPED_TRACE(code);
        Parcel reply;
        EXPECT_EQ(UNKNOWN_TRANSACTION, mBinder->transact(code, mData, &reply));
        EXPECT_EQ(0u, reply.dataSize());
    }
}

TEST_F(BBinderTest, FailedTransactionLeavesNoDataInTheReply) {
    EXPECT_EQ(PERMISSION_DENIED,
              mBinder->transact(RecordingBinder::FAIL_AFTER_WRITING, mData, &mReply));
    EXPECT_EQ(0u, mReply.dataSize());
    // Binder objects are counted apart from the bytes, so an empty data size alone would not prove
    // that the object is gone.
    EXPECT_EQ(0u, mReply.ipcObjectsCount());
    EXPECT_EQ(0, mReply.readInt32());
}

TEST_F(BBinderTest, OneWayCallWithoutReplyStillRuns) {
    mData.writeInt32(3);
    // ECHO writes through `reply` without a null test, so this passes only if transact() supplies
    // a parcel when the caller gives none.
    EXPECT_EQ(NO_ERROR,
              mBinder->transact(RecordingBinder::ECHO, mData, nullptr, IBinder::FLAG_ONEWAY));
    EXPECT_EQ(NO_ERROR, mBinder->transact(IBinder::INTERFACE_TRANSACTION, mData, nullptr));
}

TEST_F(BBinderTest, LocalObjectIdentifiesItself) {
    EXPECT_EQ(mBinder.get(), mBinder->localBinder());
    EXPECT_EQ(nullptr, mBinder->remoteBinder());
    EXPECT_TRUE(mBinder->isBinderAlive());
    // Overriding getInterfaceDescriptor() does not make the object an interface: RecordingBinder
    // has no IInterface, so even its own descriptor finds nothing.
    EXPECT_EQ(nullptr, mBinder->queryLocalInterface(String16("volume.test.Recording")));
}

class NeverCalledRecipient : public IBinder::DeathRecipient {
public:
    void binderDied(const wp<IBinder>& /*who*/) override { ADD_FAILURE() << "binderDied"; }
};

// A local object shares the caller's process, so there is no separate death to report, and both
// linking and unlinking are refused.
TEST_F(BBinderTest, DeathLinksOnALocalObjectAreInvalid) {
    sp<NeverCalledRecipient> recipient = sp<NeverCalledRecipient>::make();
    EXPECT_EQ(INVALID_OPERATION, mBinder->linkToDeath(recipient));
    EXPECT_EQ(INVALID_OPERATION, mBinder->unlinkToDeath(recipient));
}

// ---- dump ----

class DumpTest : public BBinderTest {
protected:
    // The ASSERT_ macros return from the function and cannot be used in a constructor, so a failed
    // pipe2() is only recorded.
    DumpTest() { EXPECT_EQ(0, pipe2(mPipe, O_CLOEXEC)); }
    ~DumpTest() override {
        for (int fd : mPipe) close(fd);
    }

    // What dump() wrote so far; never waits, since dump() ran before transact() returned.
    std::string drainPipe() {
        // The fixture keeps the write end open, so a blocking read would never see the end of the
        // file. Once the pipe is empty, read() now fails instead and ends the loop.
        EXPECT_EQ(0, fcntl(mPipe[0], F_SETFL, O_NONBLOCK));
        std::string text;
        char buffer[64];
        ssize_t n;
        while ((n = ::read(mPipe[0], buffer, sizeof(buffer))) > 0) text.append(buffer, n);
        return text;
    }

    // The read end is first, the write end second.
    int mPipe[2] = {-1, -1};
};

TEST_F(DumpTest, DumpReceivesTheDescriptorAndArguments) {
    // A dump request is a file descriptor, the argument count, then that many strings. The parcel
    // gets a duplicate here, and the fixture still closes its own.
    mData.writeDupFileDescriptor(mPipe[1]);
    mData.writeInt32(2);
    mData.writeString16(String16("notifier"));
    mData.writeString16(String16("-a"));
    // A status other than NO_ERROR shows that dump()'s own result is what transact() returns.
    mBinder->mDumpStatus = NAME_NOT_FOUND;

    EXPECT_EQ(NAME_NOT_FOUND, mBinder->transact(IBinder::DUMP_TRANSACTION, mData, &mReply));
    EXPECT_EQ(1, mBinder->mDumpCalls);
    EXPECT_EQ((std::vector<std::string>{"notifier", "-a"}), mBinder->mDumpArgs);
    EXPECT_EQ("dumped\n", drainPipe());
}

TEST_F(DumpTest, DumpWithoutArguments) {
    mData.writeFileDescriptor(mPipe[1]);
    mData.writeInt32(0);
    EXPECT_EQ(NO_ERROR, mBinder->transact(IBinder::DUMP_TRANSACTION, mData, &mReply));
    EXPECT_EQ(1, mBinder->mDumpCalls);
    EXPECT_TRUE(mBinder->mDumpArgs.empty());
    EXPECT_EQ(0u, mReply.dataSize());
}

// Describes one request, written in a fixed order: the file descriptor if withFd is set, then the
// words, then the args.
struct BadDumpCase {
    const char* name;
    bool withFd;
    std::vector<int32_t> words;  // written after the descriptor
    std::vector<const char*> args;
};

// After the file descriptor, the first word is the argument count and a second stands where the
// first string's length belongs. So {1, 5} announces one string of 5 characters but supplies none,
// and {1, -1} gives the length that marks a null string.
const BadDumpCase kBadDumpCases[] = {
        {"empty request", false, {}, {}},
        {"descriptor as a plain int32", false, {3, 0}, {}},
        {"no count", true, {}, {}},
        {"negative count", true, {-1}, {}},
        {"absurd count", true, {0x7fffffff}, {"a"}},
        {"fewer arguments than counted", true, {2}, {"a"}},
        {"malformed argument", true, {1, 5}, {}},
        {"null argument", true, {1, -1}, {}},
};

TEST_F(DumpTest, MalformedDumpRequestNeverReachesDump) {
    for (const BadDumpCase& c : kBadDumpCases) {
        SCOPED_TRACE(c.name);
        Parcel data;
        if (c.withFd) data.writeFileDescriptor(mPipe[1]);
        for (int32_t word : c.words) data.writeInt32(word);
        for (const char* arg : c.args) data.writeString16(String16(arg));
        Parcel reply;
        // Error statuses are negative; which one comes back is left open, as the cases fail at
        // different points.
        EXPECT_GT(0, mBinder->transact(IBinder::DUMP_TRANSACTION, data, &reply));
        EXPECT_EQ(0u, reply.dataSize());
    }
    // The cases share mBinder, so one look at the end covers them all.
    EXPECT_EQ(0, mBinder->mDumpCalls);
}

// ---- interfaces ----

class ITest : public IInterface {
public:
    DECLARE_META_INTERFACE(Test)

    enum : uint32_t { ADD = IBinder::FIRST_CALL_TRANSACTION };
    virtual int32_t add(int32_t a, int32_t b) = 0;
};

class BpTest : public BpInterface<ITest> {
public:
    explicit BpTest(const sp<IBinder>& remote) : BpInterface<ITest>(remote) {}

    // Returns -1 when the transaction fails. The tests add positive numbers only, so -1 cannot be
    // a sum there.
    int32_t add(int32_t a, int32_t b) override {
        Parcel data;
        Parcel reply;
        data.writeInterfaceToken(ITest::descriptor);
        data.writeInt32(a);
        data.writeInt32(b);
        if (remote()->transact(ADD, data, &reply) != NO_ERROR) return -1;
        return reply.readInt32();
    }
};

// The macro forms the name BpTest from `Test`, and its asInterface() constructs one, so BpTest
// must be defined above this line.
IMPLEMENT_META_INTERFACE(Test, "volume.test.ITest")

class BnTest : public BnInterface<ITest> {
public:
    int32_t add(int32_t a, int32_t b) override { return a + b; }

protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        // Other codes go to the base class before the token check, because requests such as
        // INTERFACE_TRANSACTION carry no token.
        if (code != ADD) return BBinder::onTransact(code, data, reply, flags);
        if (!data.checkInterface(this)) return PERMISSION_DENIED;
        // Separate statements fix the order of the reads; as arguments of one call they could run
        // in either order.
        const int32_t a = data.readInt32();
        const int32_t b = data.readInt32();
        return reply->writeInt32(add(a, b));
    }
};

TEST(BnInterface, AsInterfaceGivesTheLocalObjectItself) {
    sp<BnTest> stub = sp<BnTest>::make();
    sp<IBinder> binder = IInterface::asBinder(stub);
    // The stub's IBinder and ITest parts may lie at different addresses, so each comparison first
    // casts to the type it is about.
    EXPECT_EQ(static_cast<IBinder*>(stub.get()), binder.get());

    sp<ITest> iface = interface_cast<ITest>(binder);
    EXPECT_EQ(static_cast<ITest*>(stub.get()), iface.get());
    EXPECT_EQ(5, iface->add(2, 3));
}

TEST(BnInterface, AnswersOnlyItsOwnDescriptor) {
    sp<BnTest> stub = sp<BnTest>::make();
    EXPECT_EQ(String16("volume.test.ITest"), stub->getInterfaceDescriptor());
    EXPECT_EQ(String16("volume.test.ITest"), ITest::descriptor);
    EXPECT_NE(nullptr, stub->queryLocalInterface(String16("volume.test.ITest")));
    // A descriptor short by one letter and an empty one show that the whole text must match.
    EXPECT_EQ(nullptr, stub->queryLocalInterface(String16("volume.test.ITes")));
    EXPECT_EQ(nullptr, stub->queryLocalInterface(String16()));

    Parcel data;
    Parcel reply;
    ASSERT_EQ(NO_ERROR, stub->transact(IBinder::INTERFACE_TRANSACTION, data, &reply));
    EXPECT_EQ(String16("volume.test.ITest"), reply.readString16());
}

TEST(BpInterface, ProxyCallsThroughItsRemoteAndKeepsItAlive) {
    sp<BnTest> stub = sp<BnTest>::make();
    wp<BnTest> weakStub = stub;
    sp<ITest> proxy = sp<BpTest>::make(stub);
    EXPECT_EQ(static_cast<IBinder*>(stub.get()), IInterface::asBinder(proxy).get());

    // From here on only the proxy's remote keeps the stub alive. The promoted reference below is a
    // temporary that ends with its statement, so clearing the proxy drops the last strong one.
    stub.clear();
    ASSERT_NE(nullptr, weakStub.promote());
    EXPECT_EQ(9, proxy->add(4, 5));  // through the token check and transact
    proxy.clear();
    EXPECT_EQ(nullptr, weakStub.promote());
}

TEST(BpInterface, TokenOfAnotherInterfaceIsRefused) {
    sp<BnTest> stub = sp<BnTest>::make();
    Parcel data;
    Parcel reply;
    data.writeInterfaceToken(String16("volume.test.IOther"));
    data.writeInt32(1);
    data.writeInt32(2);
    // The code and arguments are valid; the foreign token alone causes the refusal, before add()
    // runs, so the reply stays empty.
    EXPECT_EQ(PERMISSION_DENIED, stub->transact(ITest::ADD, data, &reply));
    EXPECT_EQ(0u, reply.dataSize());
}

TEST(BpInterface, BinderOfAnotherInterfaceGetsAProxy) {
    sp<BBinder> other = sp<BBinder>::make();
    // A plain BBinder offers no local interface, so asInterface() wraps it in a proxy without
    // asking what it implements. The mismatch shows only when a call is made.
    sp<ITest> iface = ITest::asInterface(other);
    ASSERT_NE(nullptr, iface);
    EXPECT_NE(static_cast<void*>(other.get()), static_cast<void*>(iface.get()));
    EXPECT_EQ(static_cast<IBinder*>(other.get()), IInterface::asBinder(iface).get());
    EXPECT_EQ(-1, iface->add(1, 1));  // the other object does not know the code
}

TEST(IInterface, NullInterfaceAndBinderStayNull) {
    // The cast selects the raw-pointer overload; the next line covers the one taking a strong
    // pointer.
    EXPECT_EQ(nullptr, IInterface::asBinder(static_cast<const IInterface*>(nullptr)));
    EXPECT_EQ(nullptr, IInterface::asBinder(sp<IInterface>()));
    EXPECT_EQ(nullptr, interface_cast<ITest>(nullptr));
}

TEST(BnInterface, StubTravelsThroughAParcelAsItself) {
    sp<BnTest> stub = sp<BnTest>::make();
    Parcel parcel;
    parcel.writeStrongBinder(IInterface::asBinder(stub));
    // Writing leaves the position at the end, and with no transact() here to rewind the parcel,
    // the test does it before reading.
    parcel.setDataPosition(0);
    sp<ITest> iface = interface_cast<ITest>(parcel.readStrongBinder());
    EXPECT_EQ(static_cast<ITest*>(stub.get()), iface.get());
}

}  // namespace
}  // namespace android
