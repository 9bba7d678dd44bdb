// A hostile peer writing broken frames on a raw socket: each kind of fault drops only that
// connection, closes every descriptor that came with it, and the service goes on serving.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <gtest/gtest.h>

#include "../platform/binder/rpc/FrameCodec.h"
#include "RpcFrames.h"
#include "RpcService.h"
#include "TestProcess.h"
#include "helpers/rpc_codes.h"

using namespace android;
using namespace android::rpc;
using volume::test::eventually;
using volume::test::frameBytes;
using volume::test::putFlatType;
using volume::test::ScopedServiceDir;
using volume::test::startRpcService;
using volume::test::TestProcess;

namespace {

constexpr uint32_t kQuitCode = rpc_test::kQuit;

// 28 bytes holding one flattened object with type word `type`.
std::vector<uint8_t> flatData(uint32_t type) {
    std::vector<uint8_t> data(28, 0);
    putFlatType(&data, 0, type);
    return data;
}

// Header for a transaction frame whose size fields follow the counts given here. Each caller
// either damages one field afterwards or pairs the header with a body that contradicts it.
FrameHeader call(size_t dataSize, size_t objects, size_t fds, uint64_t target = 0) {
    FrameHeader h = makeHeader(FrameType::kTransact, dataSize, objects, fds);
    h.code = 1;
    h.target = target;
    return h;
}

WireObject object(uint32_t offset, WireObjectKind kind, uint64_t id = 0) {
    return WireObject{offset, static_cast<uint32_t>(kind), id};
}

struct BadFrame {
    const char* name;
    bool hello;                  // open a session first
    std::vector<uint8_t> bytes;  // written in one go
    int fdsToSend;               // descriptors passed with the bytes
    bool thenShutdown;           // end the stream after the bytes
};

// Builds each frame to be well formed apart from the fault under test, so that a drop can be put
// down to that fault. The name shows up in the trace of a failing case.
std::vector<BadFrame> badFrames() {
    std::vector<BadFrame> frames;
    FrameHeader magic = call(0, 0, 0);
    magic.magic = 0x12345678;
    frames.push_back({"bad magic", true, frameBytes(magic, {}, {}), 0, false});
    // The frame length grows by 4 while the data size still says 4, so the two fields of one
    // header disagree.
    FrameHeader length = call(4, 0, 0);
    length.frameSize += 4;
    frames.push_back(
            {"wrong length", true, frameBytes(length, std::vector<uint8_t>(8), {}), 0, false});
    // The single object starts at 8 and takes 28 bytes, so it would end at 36 in a data area of
    // only 28.
    frames.push_back({"object outside the data", true,
                      frameBytes(call(28, 1, 0), flatData(kFlatTypeBinder),
                                 {object(8, WireObjectKind::kNull)}),
                      0, false});
    // Room for two 28-byte objects, so both pass a plain bounds check: they cover 0 to 28 and 8 to
    // 36. Only the shared bytes 8 to 28 are wrong.
    std::vector<uint8_t> two(56, 0);
    putFlatType(&two, 0, kFlatTypeBinder);
    putFlatType(&two, 8, kFlatTypeBinder);
    frames.push_back(
            {"overlapping objects", true,
             frameBytes(call(56, 2, 0), two,
                        {object(0, WireObjectKind::kNull), object(8, WireObjectKind::kNull)}),
             0, false});
    frames.push_back({"call to an unknown object id", true, frameBytes(call(0, 0, 0, 999), {}, {}),
                      0, false});
    // Offset and type word are valid here; the fault is the id 999, which names no object in a
    // session that has only just been opened.
    frames.push_back({"unknown object id in the data", true,
                      frameBytes(call(28, 1, 0), flatData(kFlatTypeHandle),
                                 {object(0, WireObjectKind::kReceiverObject, 999)}),
                      0, false});
    frames.push_back(
            {"descriptor count without descriptors", true,
             frameBytes(call(28, 1, 1), flatData(kFlatTypeFd), {object(0, WireObjectKind::kFd)}), 0,
             false});
    // Three descriptors travel with a header that declares one, and the wire object says
    // descriptor where the flattened type says binder. The service has to close all three when it
    // refuses the frame, which the descriptor count in the test then checks.
    frames.push_back({"descriptors with a mismatched object", true,
                      frameBytes(call(28, 1, 1), flatData(kFlatTypeBinder),
                                 {object(0, WireObjectKind::kFd)}),
                      3, false});
    // The frame length is recomputed to agree with the 64 MiB data size, leaving the size itself
    // as the fault. Only the header is sent and the stream stays open, so a service that waited
    // for the body would run into the timeout of droppedByPeer.
    FrameHeader huge = call(0, 0, 0);
    huge.dataSize = 64 * 1024 * 1024;
    huge.frameSize = static_cast<uint32_t>(frameSize(huge.dataSize, 0));
    frames.push_back({"oversize length", true, frameBytes(huge, {}, {}), 0, false});
    // The header still announces 64 bytes of data but the last 10 never come. The stream is ended
    // after the bytes, otherwise the service could not tell a cut frame from a slow one.
    std::vector<uint8_t> truncated = frameBytes(call(64, 0, 0), std::vector<uint8_t>(64), {});
    truncated.resize(truncated.size() - 10);
    frames.push_back({"truncated frame", true, truncated, 0, true});
    frames.push_back({"call before hello", false, frameBytes(call(0, 0, 0), {}, {}), 0, false});
    FrameHeader release = makeHeader(FrameType::kRelease, 0, 0, 0);
    release.target = 77;
    release.code = 1;
    frames.push_back({"release of an unknown object", true, frameBytes(release, {}, {}), 0, false});
    frames.push_back({"reply without a call", true,
                      frameBytes(makeHeader(FrameType::kReply, 0, 0, 0), {}, {}), 0, false});
    return frames;
}

class TransportMalformedFrameTest : public testing::Test {
protected:
    void SetUp() override {
        ProcessState::self()->startThreadPool();
        mService = startRpcService({"rpc.m"}, &mProcess);
        ASSERT_NE(mService, nullptr);
    }

    int connectRaw() {
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::string path = mDir.path() + "/rpc.m";
        // Copying at most one byte less than the zeroed array holds keeps the path terminated; a
        // longer path would be cut short and the connect would fail.
        strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
        return fd;
    }

    // Opens a new session and blocks until the acknowledgement is read, so frames sent afterwards
    // meet an established session and the next bytes on the socket are not the handshake.
    static bool sayHello(int fd) {
        FrameHeader hello = makeHeader(FrameType::kHello, 0, 0, 0);
        hello.code = static_cast<uint32_t>(ChannelRole::kNewSession);
        hello.target = 0x5eed0000u + static_cast<uint64_t>(getpid());
        if (write(fd, &hello, sizeof hello) != sizeof hello) return false;
        FrameHeader ack;
        return read(fd, &ack, sizeof ack) == sizeof ack &&
               ack.type == static_cast<uint16_t>(FrameType::kHelloAck);
    }

    // Sends the bytes in one message with the descriptors attached as ancillary data. The control
    // buffer has room for 8 descriptors, so count must not exceed that.
    static bool sendWithFds(int fd, const std::vector<uint8_t>& bytes, int count) {
        std::vector<int> fds;
        for (int i = 0; i < count; ++i) fds.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
        struct iovec iov = {const_cast<uint8_t*>(bytes.data()), bytes.size()};
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)] = {};
        struct msghdr msg = {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        if (count > 0) {
            msg.msg_control = control;
            msg.msg_controllen = CMSG_SPACE(sizeof(int) * count);
            struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
            cmsg->cmsg_level = SOL_SOCKET;
            cmsg->cmsg_type = SCM_RIGHTS;
            // The length covers the header and the descriptors without trailing padding, while
            // msg_controllen above includes it.
            cmsg->cmsg_len = CMSG_LEN(sizeof(int) * count);
            memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * count);
        }
        // MSG_NOSIGNAL turns a connection already closed by the service into a false result
        // instead of a SIGPIPE that would kill the test.
        bool sent = sendmsg(fd, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
        // The kernel holds its own references for descriptors in flight, so the local ones can go
        // whether or not the send worked.
        for (int f : fds) close(f);
        return sent;
    }

    // True when the service ends the connection (end of stream or reset) within the bound.
    static bool droppedByPeer(int fd) {
        struct pollfd pfd = {fd, POLLIN, 0};
        // A hang-up wakes poll as well as data does. The read then tells them apart: 0 or an error
        // means dropped, while a byte means the service answered and counts as not dropped.
        if (poll(&pfd, 1, 10000) != 1) return false;
        char byte;
        return read(fd, &byte, 1) <= 0;
    }

    // The count includes the "." and ".." entries, so it is only good for comparing with another
    // count taken the same way.
    size_t serviceFdCount() const {
        std::string dir = "/proc/" + std::to_string(mProcess->pid()) + "/fd";
        size_t count = 0;
        if (DIR* d = opendir(dir.c_str())) {
            while (readdir(d) != nullptr) ++count;
            closedir(d);
        }
        return count;
    }

    // Members are destroyed in reverse order: the binder goes first, then the process, and the
    // directory holding the socket last.
    ScopedServiceDir mDir;
    std::unique_ptr<TestProcess> mProcess;
    sp<IBinder> mService;
};

TEST_F(TransportMalformedFrameTest, EachBrokenFrameDropsOnlyItsConnection) {
    // A lookup returns before the service has accepted the connection; a call answered means
    // it has, so that connection is in the baseline.
    ASSERT_EQ(mService->pingBinder(), NO_ERROR);
    for (const BadFrame& bad : badFrames()) {
        SCOPED_TRACE(bad.name);
        // Taken anew before each connection, so the count covers the service's lasting descriptors
        // but not the one this case is about to add.
        const size_t baseline = serviceFdCount();
        int fd = connectRaw();
        if (bad.hello) {
            ASSERT_TRUE(sayHello(fd));
        }
        ASSERT_TRUE(sendWithFds(fd, bad.bytes, bad.fdsToSend));
        // Only the sending side is shut, which leaves the socket readable for detecting the drop.
        if (bad.thenShutdown) shutdown(fd, SHUT_WR);
        EXPECT_TRUE(droppedByPeer(fd));
        // Closed only after the drop has been seen, so the service cannot have ended the
        // connection merely because the client left.
        close(fd);
        // Nothing stays open in the service: not the connection, not the descriptors sent.
        EXPECT_TRUE(eventually([&] { return serviceFdCount() == baseline; }))
                << serviceFdCount() << " descriptors, " << baseline << " before";
        // This binder uses a connection other than the raw one, so an answer shows that the fault
        // did not spread to other clients.
        EXPECT_EQ(mService->pingBinder(), NO_ERROR);
        ASSERT_TRUE(mProcess->running());
    }
    // A normal exit of the service, where a leak checker (in sanitizer builds) has its say.
    Parcel quit;
    // Sent one way because a service that is exiting may never reply.
    ASSERT_EQ(mService->transact(kQuitCode, quit, nullptr, IBinder::FLAG_ONEWAY), NO_ERROR);
    int status = mProcess->wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(TransportMalformedFrameTest, WellFormedRawCallIsServed) {
    // The same raw path with a valid frame gets a reply: the faults above are what is refused.
    int fd = connectRaw();
    ASSERT_TRUE(sayHello(fd));
    FrameHeader ping = makeHeader(FrameType::kTransact, 0, 0, 0);
    // An empty call like the one refused before a hello, but sent after the handshake and with the
    // ping code, so it should be answered with a bare reply header.
    ping.code = IBinder::PING_TRANSACTION;
    ASSERT_EQ(write(fd, &ping, sizeof ping), static_cast<ssize_t>(sizeof ping));
    FrameHeader reply;
    ASSERT_EQ(read(fd, &reply, sizeof reply), static_cast<ssize_t>(sizeof reply));
    EXPECT_EQ(reply.type, static_cast<uint16_t>(FrameType::kReply));
    EXPECT_EQ(reply.status, NO_ERROR);
    close(fd);
}

}  // namespace
