// A client's own object, called back by the service in the middle of one of the client's calls
// (on the channel that call waits on), sees as its caller the process that wrote the callback,
// as a call on any other channel does: the service itself, or a child it forked that writes on
// the same connection. That holds on the channel the object went out on and on one the client
// opens afterwards. The service here is written by hand, on raw sockets that do not ask for
// credentials themselves, so what is checked is what the client asks of its own sockets.

#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <binder/Binder.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <gtest/gtest.h>

#include "FakeService.h"
#include "RawPeer.h"
#include "RpcFrames.h"
#include "TestProcess.h"

using namespace android;
using namespace android::rpc;
using volume::test::FakeService;
using volume::test::overKernelDriver;
using volume::test::readFrameOfType;
using volume::test::ScopedServiceDir;
using volume::test::sendAll;
using volume::test::sendAllFromChild;

namespace {

// Calls the test makes on the hand-written service.
constexpr uint32_t kTakeObject = 1;    // carries the client's object; answered with callbacks
constexpr uint32_t kHold = 2;          // answered only after kOnNewChannel
constexpr uint32_t kOnNewChannel = 3;  // answered with callbacks, on the channel it came on
// The callback: the client's object answers with the caller it sees.
constexpr uint32_t kWhoCalls = 1;

class CallerReporter : public BBinder {
protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        if (code != kWhoCalls) return BBinder::onTransact(code, data, reply, flags);
        return reply->writeInt32(IPCThreadState::self()->getCallingPid());
    }
};

// Raw socket work of the hand-written service (a forked child of a process using binder).

bool reply(int fd, const std::vector<int32_t>& values) {
    std::vector<uint8_t> data(values.size() * sizeof(int32_t));
    if (!values.empty()) memcpy(data.data(), values.data(), data.size());
    const std::vector<uint8_t> bytes =
            volume::test::frameBytes(makeHeader(FrameType::kReply, data.size(), 0, 0), data, {});
    return sendAll(fd, bytes.data(), bytes.size());
}

// Calls the client's object `id` on `fd`, written by this process or by a child forked to write
// it, and reads the answer. Appends the writer's pid and the caller the object saw to *out.
bool callBack(int fd, uint64_t id, bool fromChild, std::vector<int32_t>* out) {
    FrameHeader call = makeHeader(FrameType::kTransact, 0, 0, 0);
    call.target = id;
    call.code = kWhoCalls;
    pid_t writer = getpid();
    if (fromChild) {
        writer = sendAllFromChild(fd, &call, sizeof call);
        if (writer < 0) return false;
    } else if (!sendAll(fd, &call, sizeof call)) {
        return false;
    }
    FrameHeader header;
    std::vector<uint8_t> body;
    int32_t seen = 0;
    if (!readFrameOfType(fd, FrameType::kReply, &header, &body) || body.size() != sizeof seen) {
        return false;
    }
    memcpy(&seen, body.data(), sizeof seen);
    out->push_back(writer);
    out->push_back(seen);
    return true;
}

// Answers the call just read with the callbacks of callBack, by this process and by a child.
bool answerWithCallbacks(int fd, uint64_t id) {
    std::vector<int32_t> seen;
    return callBack(fd, id, false, &seen) && callBack(fd, id, true, &seen) && reply(fd, seen);
}

// The service's script: plays the session the test drives on `listener`, reporting 'h' when it
// holds kHold. Exits non-zero at the first thing that is not as expected.
[[noreturn]] void runService(int listener, int report) {
    FrameHeader header;
    std::vector<uint8_t> body;
    const FrameHeader ack = makeHeader(FrameType::kHelloAck, 0, 0, 0);
    const int first = accept(listener, nullptr, nullptr);
    if (first < 0 || !readFrameOfType(first, FrameType::kHello, &header, &body) ||
        !sendAll(first, &ack, sizeof ack)) {
        _exit(2);
    }
    // The client opens its reverse channels before its first object goes out.
    std::vector<int> reverse;
    while (reverse.size() < 3) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0 || !readFrameOfType(fd, FrameType::kHello, &header, &body) ||
            header.code != static_cast<uint32_t>(ChannelRole::kJoinReverse) ||
            !sendAll(fd, &ack, sizeof ack)) {
            _exit(3);
        }
        reverse.push_back(fd);
    }
    if (!readFrameOfType(first, FrameType::kTransact, &header, &body) ||
        header.code != kTakeObject || header.objectCount != 1 ||
        body.size() != header.dataSize + sizeof(WireObject)) {
        _exit(4);
    }
    WireObject object;
    memcpy(&object, body.data() + header.dataSize, sizeof object);
    if (object.kind != static_cast<uint32_t>(WireObjectKind::kSenderObject)) _exit(5);
    if (!answerWithCallbacks(first, object.id)) _exit(6);

    // kHold keeps the first channel busy, so kOnNewChannel comes on a channel opened now.
    if (!readFrameOfType(first, FrameType::kTransact, &header, &body) || header.code != kHold ||
        write(report, "h", 1) != 1) {
        _exit(7);
    }
    const int joined = accept(listener, nullptr, nullptr);
    if (joined < 0 || !readFrameOfType(joined, FrameType::kHello, &header, &body) ||
        header.code != static_cast<uint32_t>(ChannelRole::kJoinForward) ||
        !readFrameOfType(joined, FrameType::kTransact, &header, &body) ||
        header.code != kOnNewChannel || !answerWithCallbacks(joined, object.id) ||
        !reply(first, {})) {
        _exit(8);
    }
    char byte;
    while (read(first, &byte, 1) > 0) {
    }
    _exit(0);
}

class CallbackIdentityTest : public testing::Test {
protected:
    void SetUp() override {
        if (overKernelDriver()) GTEST_SKIP() << "the kernel driver reports callers itself";
        ProcessState::self()->startThreadPool();
    }

    sp<IBinder> startService(const std::string& name) {
        if (!mService.start(mDir.path() + "/" + name, runService)) return nullptr;
        return defaultServiceManager()->checkService(String16(name.c_str()));
    }

    // A reply of callBack's pairs: each callback was credited to the process that wrote it.
    void expectCallersAsWritten(const Parcel& reply) {
        ASSERT_EQ(reply.dataSize(), 4 * sizeof(int32_t));
        const int32_t byService = reply.readInt32();
        EXPECT_EQ(byService, mService.pid());
        EXPECT_EQ(reply.readInt32(), byService) << "a callback the service wrote";
        const int32_t byChild = reply.readInt32();
        EXPECT_NE(byChild, mService.pid());
        EXPECT_EQ(reply.readInt32(), byChild) << "a callback the service's child wrote";
    }

    ScopedServiceDir mDir;
    FakeService mService;
};

TEST_F(CallbackIdentityTest, ACallbackInTheMiddleOfACallIsCreditedToTheProcessThatWroteIt) {
    sp<IBinder> service = startService("callbacks");
    ASSERT_NE(service, nullptr);
    sp<IBinder> object = sp<CallerReporter>::make();
    {
        SCOPED_TRACE("on the channel the object went out on");
        Parcel data, reply;
        ASSERT_EQ(data.writeStrongBinder(object), OK);
        ASSERT_EQ(service->transact(kTakeObject, data, &reply), OK);
        expectCallersAsWritten(reply);
    }
    {
        SCOPED_TRACE("on a channel opened after the object went out");
        status_t held = UNKNOWN_ERROR;
        std::thread holder([&] {
            Parcel data, reply;
            held = service->transact(kHold, data, &reply);
        });
        const char got = mService.nextReport();
        EXPECT_EQ(got, 'h');
        Parcel data, reply;
        if (got == 'h') {
            EXPECT_EQ(service->transact(kOnNewChannel, data, &reply), OK);
            expectCallersAsWritten(reply);
        }
        holder.join();
        EXPECT_EQ(held, OK);
    }
}

}  // namespace
