// A channel's reads when the peer goes away badly: a read that fails (the peer reset the
// connection, as a killed process does when it dies with bytes unread) must not look at control
// data, which the kernel then leaves unwritten. And whom a frame is credited to when the channel
// starts reporting senders while a frame is arriving.
//
// The socket pair stands for a connection whose peer process was killed: the kernel resets the
// survivor's end the same way when the peer's descriptors are closed by its death.

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../platform/binder/rpc/Channel.h"
#include "RawPeer.h"
#include "RpcFrames.h"

using namespace android::rpc;

namespace {

// Fills the stack below the caller with fake control messages naming `fd`, starting `phase`
// bytes into the area, so that the stack frames of a call made next by the caller start out
// holding them. Control buffers are aligned to 8 and the pattern repeats every 24 bytes, so one
// of the phases 0, 8 and 16 puts a message exactly at the start of any such buffer.
__attribute__((noinline)) void paintStack(int fd, size_t phase) {
    alignas(16) uint8_t area[256 * 1024];
    // One SCM_RIGHTS message with one descriptor, as the kernel lays it out.
    alignas(struct cmsghdr) uint8_t rights[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr msg = {};
    msg.msg_control = rights;
    msg.msg_controllen = sizeof rights;
    struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    memcpy(CMSG_DATA(cmsg), &fd, sizeof fd);
    memset(area, 0, phase);
    for (size_t at = phase; at + sizeof rights <= sizeof area; at += sizeof rights) {
        memcpy(area + at, &rights, sizeof rights);
    }
    // Keeps the stores: the area is otherwise dead when the function returns.
    asm volatile("" : : "r"(area) : "memory");
}

bool isOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// A read that fails with ECONNRESET gives kClosed and takes no descriptor from stale control
// data: a descriptor of this process that the stack happens to name stays open when the channel
// goes. On the old code the failed read walked the uninitialised control buffer, kept what it
// named as received descriptors and the channel closed them (or crashed on a bad length).
TEST(TransportChannelRead, FailedReadTakesNothingFromStaleControlData) {
    for (size_t phase : {0, 8, 16}) {
        SCOPED_TRACE(phase);
        // Not a descriptor the channel itself opens or receives: well above the others.
        const int bystander = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 200);
        ASSERT_GE(bystander, 200);
        int pair[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
        auto channel = std::make_unique<Channel>(pair[0]);
        // The peer dies with bytes unread: its end is reset, so the channel's next read fails.
        const FrameHeader ping = makeHeader(FrameType::kHelloAck, 0, 0, 0);
        ASSERT_EQ(android::OK, channel->writeFrame(ping, nullptr, nullptr, nullptr));
        close(pair[1]);

        paintStack(bystander, phase);
        FrameView frame;
        const char* why = nullptr;
        EXPECT_EQ(Channel::ReadResult::kClosed, channel->readFrame(false, &frame, &why));
        channel.reset();
        EXPECT_TRUE(isOpen(bystander)) << "the channel closed a descriptor it never received";
        close(bystander);
    }
}

// A read that succeeds still credits descriptors exactly: after an end of stream in the middle
// of a frame that came with a descriptor, the descriptor is closed with the channel and nothing
// else is.
TEST(TransportChannelRead, DescriptorsOfATruncatedFrameAreClosedWithTheChannel) {
    const int bystander = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 200);
    ASSERT_GE(bystander, 200);
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    int pipeFds[2];
    ASSERT_EQ(0, pipe2(pipeFds, O_CLOEXEC));
    auto channel = std::make_unique<Channel>(pair[0]);

    // Half of a frame's header, with the frame's one descriptor (the pipe's write end).
    FrameHeader header = makeHeader(FrameType::kTransact, 0, 0, 1);
    struct iovec iov = {&header, sizeof header / 2};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(cmsg), &pipeFds[1], sizeof(int));
    ASSERT_EQ(static_cast<ssize_t>(iov.iov_len), sendmsg(pair[1], &msg, 0));
    close(pipeFds[1]);
    // Then the peer dies with bytes unread: the read after the half header fails.
    const FrameHeader ping = makeHeader(FrameType::kHelloAck, 0, 0, 0);
    ASSERT_EQ(android::OK, channel->writeFrame(ping, nullptr, nullptr, nullptr));
    close(pair[1]);

    paintStack(bystander, 0);
    FrameView frame;
    const char* why = nullptr;
    const Channel::ReadResult result = channel->readFrame(false, &frame, &why);
    EXPECT_NE(Channel::ReadResult::kFrame, result);
    channel.reset();
    // The write end the channel received is closed: the pipe reads end of file.
    char byte;
    EXPECT_EQ(0, read(pipeFds[0], &byte, 1));
    EXPECT_TRUE(isOpen(bystander));
    close(pipeFds[0]);
    close(bystander);
}

// A connecting channel that does not report senders yet credits what it reads to its peer (here
// this process, which listens), whoever wrote it. A frame whose first bytes it read so and whose
// rest came once it reports senders goes to the writer of the rest: bytes read unreported do not
// count as a second writer.
TEST(TransportChannelRead, AFrameThatStraddlesTheStartOfReportingGoesToTheWriterOfItsRest) {
    char dir[] = "/tmp/volume-channel-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/peer";
    const int listener = volume::test::listenRaw(path, 1);
    ASSERT_GE(listener, 0);
    android::status_t status = android::UNKNOWN_ERROR;
    std::unique_ptr<Channel> channel =
            Channel::connectTo(path, Channel::Senders::kAssumed, &status);
    ASSERT_NE(channel, nullptr) << status;
    const int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);

    const FrameHeader ack = makeHeader(FrameType::kHelloAck, 0, 0, 0);
    FrameView frame;
    const char* why = nullptr;
    ASSERT_GT(volume::test::sendAllFromChild(peer, &ack, sizeof ack), 0);
    ASSERT_EQ(Channel::ReadResult::kFrame, channel->readFrame(false, &frame, &why)) << why;
    EXPECT_EQ(channel->frameSender().pid, getpid()) << "credited to the peer as it connected";

    const size_t half = sizeof ack / 2;
    ASSERT_EQ(static_cast<ssize_t>(half), send(peer, &ack, half, MSG_NOSIGNAL));
    ASSERT_EQ(Channel::ReadResult::kWouldBlock, channel->readFrame(false, &frame, &why));
    channel->reportSenders();
    const pid_t writer = volume::test::sendAllFromChild(
            peer, reinterpret_cast<const char*>(&ack) + half, sizeof ack - half);
    ASSERT_GT(writer, 0);
    ASSERT_EQ(Channel::ReadResult::kFrame, channel->readFrame(true, &frame, &why)) << why;
    EXPECT_EQ(channel->frameSender().pid, writer);

    channel.reset();
    close(peer);
    close(listener);
    unlink(path.c_str());
    rmdir(dir);
}

// Writes on `fd` a frame of `dataSize` bytes that declares `declared` descriptors (objects at the
// front of the data), as `packets` sendmsg calls: each is {bytes of the frame, descriptors of
// /dev/null beside them}. The last packet's byte count is whatever is left.
void sendFdFrame(int fd, size_t dataSize, size_t declared,
                 const std::vector<std::pair<size_t, size_t>>& packets) {
    std::vector<uint8_t> data(dataSize, 0);
    std::vector<WireObject> objects;
    for (size_t i = 0; i < declared; ++i) {
        volume::test::putFlatType(&data, i * kFlatObjectSize, kFlatTypeFd);
        objects.push_back({static_cast<uint32_t>(i * kFlatObjectSize),
                           static_cast<uint32_t>(WireObjectKind::kFd), 0});
    }
    const std::vector<uint8_t> bytes = volume::test::frameBytes(
            makeHeader(FrameType::kTransact, dataSize, declared, declared), data, objects);
    const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(devNull, 0);
    size_t at = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        const size_t size = i + 1 < packets.size() ? packets[i].first : bytes.size() - at;
        const std::vector<int> fds(packets[i].second, devNull);
        struct iovec iov = {const_cast<uint8_t*>(bytes.data() + at), size};
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFrameFds)] = {};
        struct msghdr msg = {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        if (!fds.empty()) {
            msg.msg_control = control;
            msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
            struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
            cmsg->cmsg_level = SOL_SOCKET;
            cmsg->cmsg_type = SCM_RIGHTS;
            cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * fds.size());
        }
        ASSERT_EQ(static_cast<ssize_t>(size), sendmsg(fd, &msg, MSG_NOSIGNAL));
        at += size;
    }
    close(devNull);
}

// The descriptor limit holds per frame: a frame whose descriptors came with its first bytes,
// followed by another frame with descriptors of its own, is read whole with each frame's own
// (one read takes the end of the first and the start of the second, with the second's
// descriptors, before the first is claimed: the two counted together went past the limit and
// the honest connection was dropped). A frame that is sent more descriptors than it may hold is
// still refused. No descriptor is left open either way.
TEST(TransportChannelRead, DescriptorsAreLimitedPerFrameNotPerRead) {
    struct Frame {
        size_t dataSize;
        size_t declared;
        std::vector<std::pair<size_t, size_t>> packets;
    };
    struct Case {
        const char* name;
        std::vector<Frame> frames;
        size_t framesRead;  // then the channel refuses what follows, unless all were read
    };
    const Case cases[] = {
            {"two frames, the first in two packets",
             {{120 * 1024, 200, {{4096, 200}, {0, 0}}}, {100 * kFlatObjectSize, 100, {{0, 100}}}},
             2},
            {"two frames written whole",
             {{120 * 1024, 200, {{0, 200}}}, {100 * kFlatObjectSize, 100, {{0, 100}}}},
             2},
            {"one frame sent more than the limit", {{120 * 1024, 200, {{4096, 200}, {0, 100}}}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = volume::test::fdCountOf(getpid());
        int pair[2];
        // Non-blocking: a write that did not fit would fail the case rather than hang it.
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair));
        {
            Channel reader(pair[0]);
            // Everything is written before the reader starts: reads then take what the
            // kernel has queued, as many bytes as fit.
            for (const Frame& f : c.frames) sendFdFrame(pair[1], f.dataSize, f.declared, f.packets);
            for (size_t i = 0; i < c.frames.size(); ++i) {
                FrameView frame;
                const char* why = nullptr;
                const Channel::ReadResult result = reader.readFrame(false, &frame, &why);
                if (i >= c.framesRead) {
                    EXPECT_EQ(Channel::ReadResult::kMalformed, result);
                    EXPECT_STREQ("too many descriptors", why);
                    break;
                }
                ASSERT_EQ(Channel::ReadResult::kFrame, result) << i << ": " << (why ? why : "");
                std::vector<int> fds;
                EXPECT_TRUE(reader.takeFds(frame.header.fdCount, &fds)) << i;
                EXPECT_EQ(c.frames[i].declared, fds.size()) << i;
                for (int fd : fds) close(fd);
            }
        }
        close(pair[1]);
        EXPECT_EQ(before, volume::test::fdCountOf(getpid())) << "descriptors left open";
    }
}

}  // namespace
