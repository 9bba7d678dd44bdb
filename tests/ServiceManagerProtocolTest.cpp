// The servicemanager program over the binder driver, driven with raw driver commands (no part of
// our binder library on the wire), as any binder program for Linux would speak to it. Runs only
// over the driver (BINDER_DEVICE names a device served by servicemanager).

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <binder/Binder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <gtest/gtest.h>

#include "RawDriver.h"
#include "TestProcess.h"

using volume::test::RawWire;

namespace {

// The first four codes go to handle 0, which the driver reserves for the context manager, here
// servicemanager. A code has meaning only to the object it is sent to, so kAddOne can share the
// value 1 with kGetService.
constexpr uint32_t kGetService = 1;
constexpr uint32_t kCheckService = 2;
constexpr uint32_t kAddService = 3;
constexpr uint32_t kListServices = 4;
// Four characters packed with the first in the top byte: '_', 'P', 'N', 'G' are 0x5f, 0x50, 0x4e,
// 0x47 and give 0x5f504e47.
constexpr uint32_t kPing = ('_' << 24) | ('P' << 16) | ('N' << 8) | 'G';
constexpr uint32_t kInterface = ('_' << 24) | ('N' << 16) | ('T' << 8) | 'F';
constexpr uint32_t kAddOne = 1;  // code of the raw test service: int32 x -> int32 x + 1

// Another library's strict-mode word in an interface token: readers ignore it.
constexpr int32_t kForeignStrictMode = 0x00400000;

// What came back: the status (0 or the refusal), the bytes and the objects of a reply.
struct Answer {
    int32_t status = 0;
    std::vector<uint8_t> bytes;
    std::vector<flat_binder_object> objects;

    // Reads 0 when the four bytes are not all there, so a zero alone does not prove that the word
    // was sent: in a 4-byte reply, int32At(4) is 0.
    int32_t int32At(size_t offset) const {
        int32_t value = 0;
        if (offset + 4 <= bytes.size()) memcpy(&value, bytes.data() + offset, 4);
        return value;
    }
};

// One process's raw connection to the driver, reading replies into Answers. One thread.
class RawBinder {
public:
    explicit RawBinder(const char* device) : mDriver(device) {}
    bool ok() const { return mDriver.ok(); }

    // A synchronous call; answers reference counting on the way.
    Answer call(uint32_t handle, uint32_t code, const RawWire& data) {
        Answer answer;
        binder_transaction_data reply;
        const uint32_t end = mDriver.call(handle, code, data, &reply);
        if (end == BR_REPLY) {
            read(reply, &answer);
        } else {
            // No reply buffer exists here, so nothing is freed, and bytes and objects stay empty.
            // A dead target becomes -32, the value of DEAD_OBJECT, and other failures become
            // INT32_MIN + 2, the value of FAILED_TRANSACTION.
            answer.status = end == BR_DEAD_REPLY ? -32 : INT32_MIN + 2;
        }
        return answer;
    }

    // Serves kAddOne on its own object until killed.
    [[noreturn]] void serveForever() {
        // The driver hands work addressed to the whole process only to threads that have announced
        // themselves as loopers, so this must precede the first wait.
        mDriver.command(BC_ENTER_LOOPER);
        for (;;) {
            uint32_t cmd = mDriver.next();
            if (cmd != BR_TRANSACTION) {
                mDriver.handleOther(cmd);
                continue;
            }
            binder_transaction_data tr;
            mDriver.take(&tr);
            // The transaction's code is not looked at: a request with fewer than 4 bytes, such as
            // a ping, leaves x at 0 and is answered with 1.
            int32_t x = 0;
            if (tr.data_size >= 4) memcpy(&x, reinterpret_cast<void*>(tr.data.ptr.buffer), 4);
            // The buffer belongs to the driver until it is freed, so x has to be copied out first.
            mDriver.command(BC_FREE_BUFFER, static_cast<binder_uintptr_t>(tr.data.ptr.buffer));
            // The reply carries the address of its data, not the data, so the value must still
            // exist when the driver processes BC_REPLY. Static storage outlives each pass of the
            // loop.
            static int32_t result;
            result = x + 1;
            binder_transaction_data reply = {};
            reply.data_size = 4;
            reply.data.ptr.buffer = reinterpret_cast<uintptr_t>(&result);
            mDriver.command(BC_REPLY, reply);
        }
    }

    // Our own object, as a parcel carries it.
    static flat_binder_object localObject() {
        // Only the address matters, as the object's identity to the driver; the value is never
        // read. Every call in a process returns the same object, so two names published over one
        // connection share it.
        static int node;
        flat_binder_object object = {};
        // Sent as a local binder, the object is translated by the driver, and a receiver on
        // another connection sees a BINDER_TYPE_HANDLE.
        object.hdr.type = BINDER_TYPE_BINDER;
        object.binder = reinterpret_cast<uintptr_t>(&node);
        object.cookie = reinterpret_cast<uintptr_t>(&node);
        return object;
    }

private:
    void read(const binder_transaction_data& tr, Answer* answer) {
        const uint8_t* data = reinterpret_cast<const uint8_t*>(tr.data.ptr.buffer);
        if ((tr.flags & TF_STATUS_CODE) != 0) {
            memcpy(&answer->status, data, 4);
        } else {
            answer->bytes.assign(data, data + tr.data_size);
            // The offsets are byte positions in the data, one for each object, and offsets_size is
            // in bytes, hence the division.
            const auto* offsets = reinterpret_cast<const binder_size_t*>(tr.data.ptr.offsets);
            for (size_t i = 0; i < tr.offsets_size / sizeof(binder_size_t); ++i) {
                flat_binder_object object;
                // Parcel data is aligned to 4 bytes only, while the object has 64-bit fields, so
                // it is copied rather than read in place.
                memcpy(&object, data + offsets[i], sizeof object);
                answer->objects.push_back(object);
                // The buffer's reference on a handle goes with the buffer: keep one of our own.
                if (object.hdr.type == BINDER_TYPE_HANDLE) {
                    mDriver.command(BC_ACQUIRE, static_cast<uint32_t>(object.handle));
                }
            }
        }
        // Must come last: it ends the life of the bytes copied above, and without the BC_ACQUIRE
        // before it a handle could lose its last reference here.
        mDriver.command(BC_FREE_BUFFER, static_cast<binder_uintptr_t>(tr.data.ptr.buffer));
    }

    volume::test::RawDriver mDriver;
};

const std::u16string kManager = u"android.os.IServiceManager";

// Reports the status of the transaction only; the body of a successful reply is left in the
// Answer, unread.
Answer addService(RawBinder& binder, const std::u16string& name) {
    RawWire data;
    data.token(kManager, kForeignStrictMode)
            .string16(name)
            .binder(RawBinder::localObject())
            .int32(0)
            .int32(8);
    return binder.call(0, kAddService, data);
}

// Get and check take the same request and differ only in `code`. A name that is not found is seen
// in the empty `objects`, not in the status.
Answer lookUp(RawBinder& binder, uint32_t code, const std::u16string& name) {
    RawWire data;
    data.token(kManager, kForeignStrictMode).string16(name);
    return binder.call(0, code, data);
}

// Reads a reply made of a zero word, a count at offset 4 and the names from offset 8. A refusal
// gives an empty list, just as an empty registry would.
std::vector<std::u16string> listServices(RawBinder& binder) {
    RawWire data;
    data.token(kManager, kForeignStrictMode).int32(15);
    Answer answer = binder.call(0, kListServices, data);
    std::vector<std::u16string> names;
    if (answer.status != 0 || answer.int32At(0) != 0) return names;
    size_t pos = 8;
    for (int32_t i = 0; i < answer.int32At(4); ++i) {
        const int32_t length = answer.int32At(pos);
        // A name takes a length word, its units and a terminator of two bytes. A negative length
        // or a name running past the reply ends the list, keeping the names read so far; so does a
        // count that is too high, since int32At then reads 0 and even an empty name does not fit.
        if (length < 0 || pos + 4 + (length + 1) * 2 > answer.bytes.size()) break;
        std::u16string name(static_cast<size_t>(length), u'\0');
        memcpy(name.data(), answer.bytes.data() + pos + 4, static_cast<size_t>(length) * 2);
        names.push_back(name);
        // Names are padded to a multiple of 4: "raw.for-us" has 10 units, so 4 + 11 * 2 = 26
        // bytes, rounded up to 28.
        pos += (4 + (static_cast<size_t>(length) + 1) * 2 + 3) & ~size_t(3);
    }
    return names;
}

// A raw service process: publishes `name` and serves kAddOne. The pipe tells the parent the
// status of its addService.
class RawServiceProcess {
public:
    // Blocks until the child has reported, so after construction the name is either published or
    // addStatus() is not 0. It stays -1 if the pipe or the fork fails.
    RawServiceProcess(const char* device, const std::u16string& name) {
        int fds[2];
        if (pipe(fds) != 0) return;
        mPid = fork();
        if (mPid == 0) {
            close(fds[0]);
            // Opened after the fork, because a driver connection belongs to the process that
            // opened it.
            RawBinder binder(device);
            const int32_t status = binder.ok() ? addService(binder, name).status : -1;
            // The child must never return into the test program it was forked from: it leaves by
            // _exit or stays in serveForever.
            if (write(fds[1], &status, sizeof status) != sizeof status) _exit(1);
            binder.serveForever();
        }
        // With the parent's copy of the write end closed, a child that dies before writing gives
        // end of file instead of blocking the read for ever.
        close(fds[1]);
        if (::read(fds[0], &mAddStatus, sizeof mAddStatus) != sizeof mAddStatus) mAddStatus = -1;
        close(fds[0]);
    }
    ~RawServiceProcess() { kill(); }
    int32_t addStatus() const { return mAddStatus; }
    void kill() {
        // Guards a second call, as when the destructor follows an explicit kill(), and a failed
        // fork: a pid of -1 would signal every process the caller may signal.
        if (mPid <= 0) return;
        ::kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
        mPid = -1;
    }

private:
    pid_t mPid = -1;
    int32_t mAddStatus = -1;
};

class ServiceManagerProtocolTest : public testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so no body sees mDevice still
        // null from a skipped setup.
        if (!volume::test::overKernelDriver()) GTEST_SKIP() << "runs over the binder driver only";
        mDevice = getenv("BINDER_DEVICE");
    }
    const char* mDevice = nullptr;
};

TEST_F(ServiceManagerProtocolTest, AnswersPingAndItsInterface) {
    RawBinder binder(mDevice);
    ASSERT_TRUE(binder.ok());
    Answer ping = binder.call(0, kPing, RawWire());
    EXPECT_EQ(ping.status, 0);
    EXPECT_TRUE(ping.bytes.empty());
    Answer interface = binder.call(0, kInterface, RawWire());
    ASSERT_EQ(interface.status, 0);
    RawWire expected;
    expected.string16(kManager);
    EXPECT_EQ(interface.bytes, expected.bytes);
}

TEST_F(ServiceManagerProtocolTest, PublishedServiceIsFoundListedAndCalledFromAnotherProcess) {
    RawServiceProcess service(mDevice, u"raw.add-one");
    ASSERT_EQ(service.addStatus(), 0);
    RawBinder client(mDevice);
    for (uint32_t code : {kGetService, kCheckService}) {
        Answer found = lookUp(client, code, u"raw.add-one");
        ASSERT_EQ(found.status, 0);
        EXPECT_EQ(found.int32At(0), 0);
        ASSERT_EQ(found.objects.size(), 1u);
        ASSERT_EQ(found.objects[0].hdr.type, static_cast<uint32_t>(BINDER_TYPE_HANDLE));
        // The stability word follows the binder.
        EXPECT_EQ(found.bytes.size(), 4 + sizeof(flat_binder_object) + 4);
        // No interface token here: the raw service takes the first four bytes as x.
        RawWire x;
        x.int32(41);
        Answer sum = client.call(found.objects[0].handle, kAddOne, x);
        ASSERT_EQ(sum.status, 0);
        EXPECT_EQ(sum.int32At(0), 42);
    }
    const auto names = listServices(client);
    EXPECT_NE(std::find(names.begin(), names.end(), u"raw.add-one"), names.end());

    // Absence is a successful answer without an object, not an error status.
    Answer absent = lookUp(client, kCheckService, u"raw.nobody");
    ASSERT_EQ(absent.status, 0);
    EXPECT_EQ(absent.int32At(0), 0);
    EXPECT_TRUE(absent.objects.empty());
}

TEST_F(ServiceManagerProtocolTest, LiveNameIsNotTakenOverAndADeadHoldersNameGoes) {
    RawServiceProcess service(mDevice, u"raw.taken");
    ASSERT_EQ(service.addStatus(), 0);
    RawBinder other(mDevice);
    EXPECT_EQ(addService(other, u"raw.taken").status, -17);  // ALREADY_EXISTS

    // kill() also reaps the child, so the process has ended before the lookup.
    service.kill();
    EXPECT_TRUE(lookUp(other, kCheckService, u"raw.taken").objects.empty());
    const auto names = listServices(other);
    EXPECT_EQ(std::find(names.begin(), names.end(), u"raw.taken"), names.end());
    EXPECT_EQ(addService(other, u"raw.taken").status, 0);
}

TEST_F(ServiceManagerProtocolTest, RefusesOtherInterfacesAndBadNames) {
    RawBinder binder(mDevice);
    RawWire wrongInterface;
    // Apart from the token this is a well-formed lookup, which for an unknown name would give
    // status 0, so the refusal must come from the interface.
    wrongInterface.token(u"some.other.Interface", kForeignStrictMode).string16(u"raw.x");
    EXPECT_EQ(binder.call(0, kCheckService, wrongInterface).status, -1);  // PERMISSION_DENIED
    for (const std::u16string& name : {std::u16string(), std::u16string(u".hidden"),
                                       std::u16string(u"a/b"), std::u16string(97, u'n')}) {
        EXPECT_EQ(addService(binder, name).status, -22);  // BAD_VALUE
    }
    RawWire noBinder;
    // Plain words stand where the binder object should be.
    noBinder.token(kManager, kForeignStrictMode).string16(u"raw.no-binder").int32(0).int32(0);
    EXPECT_EQ(binder.call(0, kAddService, noBinder).status, -22);
}

// Our library's registry client finds a service published by a raw program, and the raw program
// finds ours.
TEST_F(ServiceManagerProtocolTest, OurRegistryClientAndARawProgramFindEachOther) {
    RawServiceProcess service(mDevice, u"raw.for-us");
    ASSERT_EQ(service.addStatus(), 0);
    android::ProcessState::self()->startThreadPool();  // serves the raw program's ping
    android::sp<android::IBinder> found =
            android::defaultServiceManager()->checkService(android::String16("raw.for-us"));
    ASSERT_NE(found, nullptr);
    android::Parcel data, reply;
    data.writeInt32(6);
    ASSERT_EQ(found->transact(kAddOne, data, &reply), android::NO_ERROR);
    EXPECT_EQ(reply.readInt32(), 7);

    android::sp<android::IBinder> ours = android::sp<android::BBinder>::make();
    ASSERT_EQ(android::defaultServiceManager()->addService(android::String16("ours.plain"), ours),
              android::NO_ERROR);
    // A connection of its own, apart from ProcessState's, so the driver treats it as another peer
    // and `ours` arrives as a handle although both ends are in this process. This thread blocks in
    // the ping while a pool thread answers it.
    RawBinder raw(mDevice);
    Answer answer = lookUp(raw, kCheckService, u"ours.plain");
    ASSERT_EQ(answer.objects.size(), 1u);
    Answer ping = raw.call(answer.objects[0].handle, kPing, RawWire());
    EXPECT_EQ(ping.status, 0);
}

}  // namespace
